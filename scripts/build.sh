#!/usr/bin/env bash
# Configures and builds everything (DLL, tests, tools) into build/ with the MinGW toolchain.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVIK_BUILD:-$root/build}
cmake -S "$root" -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
      -DCMAKE_BUILD_TYPE=${MORVIK_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)"
