#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the tests under Wine: the 32-bit
# build's tests in a win32 prefix and, at the same time, the 64-bit build's in a win64 prefix
# (which also has the tests where 32- and 64-bit programs meet).
#   bash scripts/test.sh [--long] [ctest arguments]
# --long adds the tests labelled `long` (the 2,000-barcode soak, about 18 minutes).
# MORVIK_ARCHS="x86" or "x64" builds and runs one of the two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)

"$root/scripts/setup.sh"
# Each run makes its Wine prefix (about 20 s of wineboot) while the build goes on, and starts
# its tests once the build has said how it went (the file `built`: 0 or 1).
state=$(mktemp -d /tmp/morvik-test-build.XXXXXX)
trap 'rm -rf "$state"' EXIT

args=() labels=(-LE long)
for a in "$@"; do
    if [ "$a" = --long ]; then labels=(); else args+=("$a"); fi
done
# Most tests wait on Wine, pacing and time-outs rather than compute: four per core, shared by
# the two runs. Measured, both runs, ccache warm, two cores busy with other work as well (load
# 3 to 13): two per core 519 s, three 320 s and 342 s, four 239 s.
archs=(${MORVIK_ARCHS:-x86 x64})
# Tests that one run covers for both (the installer) look here.
export MORVIK_TEST_ARCHS="${archs[*]}"
if [ "${#archs[@]}" = 1 ] && [ "${archs[0]}" = x86 ]; then
    echo "test run: x86 alone: the tests where 32- and 64-bit programs meet (system_mixed_bitness," \
         "module_registration_views, the installer of both builds) belong to the x64 run and do not run"
fi
jobs=${MORVIK_TEST_JOBS:-$(( ($(nproc) * 4 + ${#archs[@]} - 1) / ${#archs[@]} ))}

# run_arch ARCH BUILD WINEARCH: one private prefix, one ctest, its leftovers.
run_arch() {
    local arch=$1 build=$2 winearch=$3 prefix rc=0 left="" token
    . "$root/scripts/wine-prefix.sh"
    prefix=$(mktemp -d /tmp/morvik-test-wine-$arch.XXXXXX)
    trap "wineprefix_destroy; rm -rf '$prefix'" EXIT
    wineprefix_create "$prefix" "$winearch"
    while [ ! -s "$state/built" ]; do sleep 0.2; done
    [ "$(cat "$state/built")" = 0 ] || return 1
    # Every process the tests start inherits this mark, also one that a time-out orphans
    # (socat, a test's own Wine prefix and its wineserver): the leftover check finds them by it.
    token="$arch-$$-$(date +%s%N)"
    MORVIK_TEST_RUN=$token ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 \
          "${labels[@]}" ${args[@]+"${args[@]}"} || rc=$?
    # Every test ends what it started; give exiting programs a moment before judging.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        left=$(run_leftovers "$token")
        [ -z "$left" ] && break
        sleep 0.5
    done
    if [ -n "$left" ]; then
        echo "test run: processes of the run left running (ended now):"
        echo "$left"
        end_leftovers "$token"
        rc=1
    fi
    return $rc
}

declare -A builds=([x86]=${MORVIK_BUILD:-$root/build} [x64]=${MORVIK_BUILD_X64:-$root/build-x64})
declare -A winearchs=([x86]=win32 [x64]=win64)
pids=()
for arch in "${archs[@]}"; do
    # Each line tagged with its architecture, as the two runs interleave.
    ( run_arch "$arch" "${builds[$arch]}" "${winearchs[$arch]}" ) 2>&1 | sed -u "s/^/[$arch] /" &
    pids+=($!)
done
rc=0
if "$root/scripts/build.sh"; then echo 0 >"$state/built.new"; else echo 1 >"$state/built.new"; rc=1; fi
mv "$state/built.new" "$state/built"
for pid in "${pids[@]}"; do
    # Under pipefail a pipeline's status is the run's, not sed's.
    wait "$pid" || rc=1
done
echo "test run: $(( $(date +%s) - start )) s wall time"
exit $rc
