#!/usr/bin/env bash
# Runs a test program with a virtual serial cable: COM<n> is the port under test, COM<n+1>
# the scanner's end, both linked into the caller's Wine prefix for the time of the run.
# Usage: with_serial_cable.sh <n> <program.exe> [args...]
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name a private prefix}"
n=$1
exe=$2
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d /tmp/morvik-cable.XXXXXX)
port_link="$WINEPREFIX/dosdevices/com$n"
scanner_link="$WINEPREFIX/dosdevices/com$((n + 1))"

socat pty,raw,echo=0,link="$dir/port" pty,raw,echo=0,link="$dir/scanner" 2>"$dir/socat.log" &
socat_pid=$!
cleanup() {
    kill "$socat_pid" 2>/dev/null || true
    wait "$socat_pid" 2>/dev/null || true
    # Only links of this run: never another test's.
    for link in "$port_link" "$scanner_link"; do
        case "$(readlink "$link" 2>/dev/null)" in "$dir"/*) rm -f "$link" ;; esac
    done
    rm -rf "$dir"
}
trap cleanup EXIT

for _ in $(seq 100); do
    [ -e "$dir/port" ] && [ -e "$dir/scanner" ] && break
    sleep 0.05
done
if [ ! -e "$dir/port" ] || [ ! -e "$dir/scanner" ]; then
    echo "socat made no pty pair:" >&2
    cat "$dir/socat.log" >&2
    exit 1
fi
# Two tests on one COM name would read each other's bytes: a link already there is a collision
# (the numbers are given out in tests/support/com_numbers.txt).
for link in "$port_link" "$scanner_link"; do
    if [ -e "$link" ] || [ -L "$link" ]; then
        echo "with_serial_cable: $link exists already: another test uses that COM number" >&2
        exit 1
    fi
done
ln -s "$dir/port" "$port_link"
ln -s "$dir/scanner" "$scanner_link"

rc=0
MORVIK_TEST_PORT="COM$n" MORVIK_TEST_SCANNER="COM$((n + 1))" "$root/scripts/wine-run" "$exe" "$@" || rc=$?
exit $rc
