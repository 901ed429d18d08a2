#!/usr/bin/env bash
# Configures and builds everything (DLL, tests, tools) into build/ with the MinGW toolchain.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVIK_BUILD:-$root/build}
# ccache, where a developer has it, lets several checkouts share compiled objects.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
      -DCMAKE_BUILD_TYPE=${MORVIK_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)"
