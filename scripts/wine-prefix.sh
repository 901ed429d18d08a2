# Sourced by the test, demo and bench scripts: one private Wine prefix per run.
#   wineprefix_create DIR [win32|win64]
#                           makes the prefix (null graphics driver, warm wineserver); a win64
#                           one runs 64-bit programs and, through its SysWOW64 side, 32-bit ones
#   wineprefix_destroy      stops that prefix's wineserver (only ours)
#   wineprefix_leftovers    programs of ours still running in this prefix
#   run_leftovers TOKEN     "pid prefix command" of every process still running that carries
#                           MORVIK_TEST_RUN=TOKEN, but the run prefix's own Wine services
#   end_leftovers TOKEN     ends them: each other prefix's wineserver, then the rest by pid

wineprefix_create() {
    export WINEPREFIX="$1" WINEARCH=${2:-win32} WINEDEBUG=-all LC_ALL=ru_RU.UTF-8
    export WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    # A persistent server left on this prefix would keep `wineserver -w` waiting for ever.
    wineserver -k >/dev/null 2>&1 || true
    wineboot -i >/dev/null 2>&1
    wineserver -w
    # Null graphics driver: message boxes exist as windows but need no display.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver -k || true
    # A persistent wineserver and one warm-up, so each test does not pay a cold start and
    # no service started by the first test keeps ctest's output pipe open.
    # Its output goes nowhere: when it is stopped with clients attached it dumps its whole
    # object table into whatever descriptors it was started with.
    wineserver -p >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# The Wine services of a prefix: they live as long as its wineserver.
_wine_service() {
    case "$1" in
        *\\services.exe*|*\\winedevice.exe*|*\\plugplay.exe*|\
        *\\svchost.exe*|*\\rpcss.exe*|*\\explorer.exe*|\
        *\\conhost.exe*|*\\tabtip.exe*) return 0 ;;
    esac
    return 1
}

# _run_processes TOKEN: "pid prefix command" of every process marked with the run's token.
_run_processes() {
    local dir pid cmd prefix
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        # A process may end between the listing and the read: the shell's own error goes too.
        { grep -qxzF "MORVIK_TEST_RUN=$1" "$dir/environ"; } 2>/dev/null || continue
        prefix=$({ tr '\0' '\n' < "$dir/environ"; } 2>/dev/null | sed -n 's/^WINEPREFIX=//p')
        cmd=$({ tr '\0' ' ' < "$dir/cmdline"; } 2>/dev/null)
        echo "$pid ${prefix:--} $cmd"
    done
}

# Programs of ours still running in this prefix (Wine's own services do not count).
wineprefix_leftovers() {
    local pid cmd
    for pid in $(pgrep -f '\.exe' 2>/dev/null); do
        { tr '\0' '\n' < /proc/$pid/environ; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
        cmd=$({ tr '\0' ' ' < /proc/$pid/cmdline; } 2>/dev/null)
        _wine_service "$cmd" || echo "$pid $cmd"
    done
}

run_leftovers() {
    local pid prefix cmd
    _run_processes "$1" | while read -r pid prefix cmd; do
        # The run prefix's services go with its wineserver (wineprefix_destroy).
        [ "$prefix" = "$WINEPREFIX" ] && _wine_service "$cmd" && continue
        [ "$prefix" = "$WINEPREFIX" ] && case "$cmd" in *wineserver*) continue ;; esac
        echo "$pid $prefix $cmd"
    done
}

end_leftovers() {
    local pid prefix cmd
    # Another prefix (a test's own) goes whole with its wineserver, and its directory with it
    # when it is one of the tests' temporary ones.
    for prefix in $(_run_processes "$1" | awk '{print $2}' | sort -u); do
        [ "$prefix" = - ] || [ "$prefix" = "$WINEPREFIX" ] && continue
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        case "$prefix" in /tmp/morvik-*-wine.*) rm -rf "$prefix" ;; esac
    done
    sleep 1
    run_leftovers "$1" | while read -r pid prefix cmd; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}

wineprefix_destroy() {
    [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || return 0
    # wineserver may dump its object table when killed with clients attached: not our output.
    wineserver -k >/dev/null 2>&1 || true
}
