#!/usr/bin/env bash
# The demo in one command, no hardware needed: installs what is missing, builds, makes a
# private Wine prefix, then both delivery modes side by side (scripts/demo.py): three
# stand-in hosts share a simulated scanner on COM3 through a paced port server, three more
# share one on COM4 with FastDelivery=1; every barcode is scanned on both; then a GS1 code
# (COM5) and a till with two scanners and a UTF-8 payment QR code (COM6, COM7). Exits 0 only
# when every part went as it should. Leaves nothing running.
#   bash scripts/demo.sh                 scans a set of barcodes, shows the takeover
#   bash scripts/demo.sh --interactive   you type the barcodes
#   bash scripts/demo.sh --port N        TCP port of the paced group (default 2010; fast: N+1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVIK_BUILD:-$root/build}

work=$(mktemp -d /tmp/morvik-demo.XXXXXX)
prefix="$work/wine"
pid_file="$work/pids"
cleanup() {
    # Only what this run started: the pids demo.py noted, then this prefix's Wine processes.
    if [ -f "$pid_file" ]; then
        while read -r pid; do
            kill -9 "$pid" 2>/dev/null || true
        done <"$pid_file"
    fi
    if [ -d "$prefix" ]; then
        WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: checking the packages it needs (scripts/setup.sh)"
"$root/scripts/setup.sh"

echo "demo: building Morvik.dll and the tools into $build (scripts/build.sh)"
if ! "$root/scripts/build.sh" >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    echo "demo: the build failed" >&2
    exit 1
fi

echo "demo: making a private Wine prefix (takes a few seconds)"
. "$root/scripts/wine-prefix.sh"
# wineboot's chatter goes to the log, not onto the terminal.
wineprefix_create "$prefix" >"$work/prefix.log" 2>&1
echo

MORVIK_BUILD="$build" python3 -u "$root/scripts/demo.py" --build "$build" --pid-file "$pid_file" "$@"
