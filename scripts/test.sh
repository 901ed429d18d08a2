#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test under Wine: the 32-bit
# build's tests in a win32 prefix and, at the same time, the 64-bit build's in a win64 prefix
# (which also runs the tests where 32- and 64-bit programs meet). Arguments go to both ctests.
# MORVIK_ARCHS="x86" or "x64" runs one of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)

"$root/scripts/setup.sh"
"$root/scripts/build.sh"

# run_arch ARCH BUILD WINEARCH [ctest args...]: one private prefix, one ctest, its leftovers.
run_arch() {
    local arch=$1 build=$2 winearch=$3 prefix rc=0 left=""
    shift 3
    . "$root/scripts/wine-prefix.sh"
    prefix=$(mktemp -d /tmp/morvik-test-wine-$arch.XXXXXX)
    trap "wineprefix_destroy; rm -rf '$prefix'" EXIT
    wineprefix_create "$prefix" "$winearch"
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
    return $rc
}

declare -A builds=([x86]=${MORVIK_BUILD:-$root/build} [x64]=${MORVIK_BUILD_X64:-$root/build-x64})
declare -A winearchs=([x86]=win32 [x64]=win64)
pids=()
archs=()
for arch in ${MORVIK_ARCHS:-x86 x64}; do
    # Each line tagged with its architecture, as the two runs interleave.
    ( run_arch "$arch" "${builds[$arch]}" "${winearchs[$arch]}" "$@" ) 2>&1 | sed -u "s/^/[$arch] /" &
    pids+=($!)
    archs+=("$arch")
done
rc=0
for i in "${!pids[@]}"; do
    # Under pipefail a pipeline's status is the run's, not sed's.
    wait "${pids[$i]}" || rc=1
done
echo "test run: $(( $(date +%s) - start )) s wall time"
exit $rc
