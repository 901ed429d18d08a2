#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the tests under Wine.
#   bash scripts/test.sh [--long] [ctest arguments]
# --long adds the tests labelled `long` (the 2,000-barcode soak, about 18 minutes).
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
args=() labels=(-LE long)
for a in "$@"; do
    if [ "$a" = --long ]; then labels=(); else args+=("$a"); fi
done
# Most tests wait on Wine, pacing and time-outs rather than compute: two per core.
jobs=${MORVIK_TEST_JOBS:-$(( $(nproc) * 2 ))}
rc=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 "${labels[@]}" "${args[@]}" || rc=$?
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
