#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)

"$root/scripts/setup.sh"
"$root/scripts/build.sh"

. "$root/scripts/wine-prefix.sh"
prefix=$(mktemp -d /tmp/morvik-test-wine.XXXXXX)
cleanup() { wineprefix_destroy; rm -rf "$prefix"; }
trap cleanup EXIT
wineprefix_create "$prefix"

build=${MORVIK_BUILD:-$root/build}
rc=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900 "$@" || rc=$?
# Every test ends what it started; give exiting programs a moment before judging.
for _ in 1 2 3 4 5 6 7 8 9 10; do
    left=$(wineprefix_leftovers)
    [ -z "$left" ] && break
    sleep 0.5
done
if [ -n "$left" ]; then
    echo "test run: programs left running in the test prefix:"
    echo "$left"
    rc=1
fi
echo "test run: $(( $(date +%s) - start )) s wall time"
exit $rc
