#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the pure parsers natively (Linux, clang++, ASan + UBSan) and
# fuzzes each for the given number of seconds, after replaying every committed regression input.
#
#   bash tests/fuzz/run_fuzz.sh SECONDS [TARGET...]
#     ctest (tests/fuzz/CMakeLists.txt):  bash run_fuzz.sh 10
#     benchmark (scripts/bench.sh):       bash tests/fuzz/run_fuzz.sh 300
#   Targets: framing reg_script device_name line_cutter (all when none is named).
#
# Output goes to $MORVIK_FUZZ_OUT, by default ${MORVIK_BUILD:-build}/fuzz-native: binaries,
# the growing corpus (corpus/<target>, seeded from tests/fuzz/corpus/<target>, which is only
# read), logs/<target>.log and any crash reproducer in artifacts/<target>/. A reproducer
# becomes a regression by copying it to tests/fuzz/regressions/<target>/ (replayed here on
# every run) and by a unit test in the parser owner's gtest suite.
# Exit status: 0 when every replay and every run finished clean, 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

seconds=${1:?usage: run_fuzz.sh SECONDS [TARGET...]}
shift
[[ $seconds =~ ^[0-9]+$ ]] || { echo "run_fuzz: SECONDS must be a whole number" >&2; exit 2; }

out=${MORVIK_FUZZ_OUT:-${MORVIK_BUILD:-$root/build}/fuzz-native}
cxx=${MORVIK_FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "run_fuzz: $cxx not found (scripts/setup.sh installs clang)" >&2; exit 2; }
# ccache, where there is one, spares a fresh build tree the sanitizer builds.
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

# target: the parser's sources (from the repo root) and the longest input worth trying. The
# lengths reach past the 1023-byte cuts and past the 1024-byte buffers.
declare -A sources=(
    [framing]="addin/BarcodeFraming.cpp"
    [reg_script]="module/RegScript.cpp"
    [device_name]="portserver/SerialDeviceName.cpp"
    [line_cutter]="portserver/BarcodeLine.cpp"
)
declare -A max_len=([framing]=8192 [reg_script]=4096 [device_name]=4096 [line_cutter]=8192)
all=(framing reg_script device_name line_cutter)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# True when the output is missing or older than a file it was made from: the .d file that the
# compiler writes beside an object lists its source and every header it read.
stale() {
    local made=$1 dep=$1.d f
    [[ -f $made && -f $dep ]] || return 0
    for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$dep") "$0"; do
        [[ $f -nt $made ]] && return 0
    done
    return 1
}

build() {
    local t=$1 bin=$out/bin/fuzz_$1 src obj objs=() relink=0
    local srcs=("$here/fuzz_$t.cpp")
    for src in ${sources[$t]}; do srcs+=("$root/$src"); done
    mkdir -p "$out/obj/$t"
    for src in "${srcs[@]}"; do
        [[ -f $src ]] || { echo "run_fuzz: $t: missing $src" >&2; return 1; }
        obj=$out/obj/$t/$(basename "$src" .cpp).o
        objs+=("$obj")
        if stale "$obj"; then
            echo "run_fuzz: $t: compiling ${src#"$root"/}"
            "${launcher[@]}" "$cxx" "${flags[@]}" -c "$src" -MMD -MF "$obj.d" -o "$obj" || return 1
        fi
        [[ -x $bin && ! $obj -nt $bin ]] || relink=1
    done
    ((relink)) || return 0
    "$cxx" "${flags[@]}" "${objs[@]}" -o "$bin"
}

mkdir -p "$out/bin" "$out/logs"
rc=0
for t in "${targets[@]}"; do
    [[ -n ${sources[$t]+x} ]] || { echo "run_fuzz: unknown target $t" >&2; rc=1; continue; }
    if ! build "$t"; then
        echo "run_fuzz: $t: build failed" >&2
        rc=1
        continue
    fi
    bin=$out/bin/fuzz_$t
    log=$out/logs/$t.log
    mkdir -p "$out/corpus/$t" "$out/artifacts/$t"

    # Every input that once broke the parser must stay harmless.
    shopt -s nullglob
    regressions=("$here/regressions/$t"/*)
    shopt -u nullglob
    if ((${#regressions[@]})); then
        if ! "$bin" -runs=1 "${regressions[@]}" >"$log.replay" 2>&1; then
            echo "run_fuzz: $t: a regression input fails again; see $log.replay" >&2
            tail -n 30 "$log.replay" >&2
            rc=1
            continue
        fi
        echo "run_fuzz: $t: ${#regressions[@]} regression input(s) replayed clean"
    fi

    dict=()
    [[ -f $here/$t.dict ]] && dict=(-dict="$here/$t.dict")
    # The first corpus directory receives new inputs; the committed seeds are only read.
    touch "$log.start"
    # MORVIK_FUZZ_SEED fixes the mutation sequence (the short run in the tests uses it, so a
    # test run does not depend on luck); without it every run explores afresh.
    if "$bin" ${MORVIK_FUZZ_SEED:+-seed=$MORVIK_FUZZ_SEED} -max_total_time="$seconds" \
            -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=1024 \
            -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" "${dict[@]}" \
            "$out/corpus/$t" "$here/corpus/$t" >"$log" 2>&1; then
        echo "run_fuzz: $t: clean, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" |
            grep -o '[0-9]*$') runs in ${seconds} s, corpus $(ls "$out/corpus/$t" | wc -l) inputs"
    else
        echo "run_fuzz: $t: FAILED; reproducer(s):" >&2
        find "$out/artifacts/$t" -type f -newer "$log.start" >&2
        grep -m1 -E 'invariant broken|ERROR: (AddressSanitizer|libFuzzer)|runtime error' "$log" >&2 || true
        tail -n 40 "$log" >&2
        rc=1
    fi
done
exit $rc
