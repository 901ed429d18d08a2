#!/usr/bin/env bash
# Configures and builds everything (DLL, tests, tools) twice with the MinGW toolchains: the
# 32-bit build into build/ (MORVIK_BUILD), the 64-bit one into build-x64/ (MORVIK_BUILD_X64).
# MORVIK_ARCHS="x86" or "x64" builds only one of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVIK_BUILD:-$root/build}
build_x64=${MORVIK_BUILD_X64:-$root/build-x64}
# ccache, where a developer has it, lets several checkouts share compiled objects.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# build_one DIR TOOLCHAIN [cmake options...]
build_one() {
    local dir=$1 toolchain=$2
    shift 2
    cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
          -DCMAKE_BUILD_TYPE=${MORVIK_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

for arch in ${MORVIK_ARCHS:-x86 x64}; do
    case $arch in
        x86) build_one "$build" toolchain-i686-mingw.cmake ;;
        # The 64-bit tests that meet the 32-bit programs (side-by-side registration, mixed
        # hosts) find them in the 32-bit build.
        x64) build_one "$build_x64" toolchain-x86_64-mingw.cmake -DMORVIK_BUILD_X86="$build" ;;
        *) echo "build: unknown architecture $arch" >&2; exit 2 ;;
    esac
done
