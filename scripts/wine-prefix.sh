# Sourced by the test, demo and bench scripts: one private Wine prefix per run.
#   wineprefix_create DIR [win32|win64]
#                           makes the prefix (null graphics driver, warm wineserver); a win64
#                           one runs 64-bit programs and, through its SysWOW64 side, 32-bit ones
#   wineprefix_destroy      stops that prefix's wineserver (only ours)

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

# Programs of ours still running in this prefix (Wine's own services do not count).
wineprefix_leftovers() {
    local pid cmd
    for pid in $(pgrep -f '\.exe' 2>/dev/null); do
        # A process may end between pgrep and the read: the shell's own error goes too.
        { tr '\0' '\n' < /proc/$pid/environ; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
        cmd=$({ tr '\0' ' ' < /proc/$pid/cmdline; } 2>/dev/null)
        # Wine's services, from System32 or (32-bit ones in a win64 prefix) SysWOW64.
        case "$cmd" in
            *\\services.exe*|*\\winedevice.exe*|*\\plugplay.exe*|\
            *\\svchost.exe*|*\\rpcss.exe*|*\\explorer.exe*|\
            *\\conhost.exe*|*\\tabtip.exe*) ;;
            *) echo "$pid $cmd" ;;
        esac
    done
}

wineprefix_destroy() {
    [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || return 0
    # wineserver may dump its object table when killed with clients attached: not our output.
    wineserver -k >/dev/null 2>&1 || true
}
