#!/usr/bin/env bash
# Makes the release package in dist/ (or $MORVIK_DIST):
#   Morvik-<version>.zip          x86/ and x64/ (Morvik.dll, morvikhost.exe, scansim.exe),
#                                 Morvik.cfg (commented; beside x86/ and x64/, where both
#                                 bitnesses' add-ins look for the installation's settings),
#                                 ReadMe.txt, SHA256SUMS.txt
#   Morvik-<version>-setup.exe    the NSIS installer (silent with /S)
#   SHA256SUMS.txt                checksums of both
# The 32-bit build comes from build/ (built here when missing); the x64 folder from
# build-x64/ when that build exists ($MORVIK_BUILD_X64 names another folder).
# MORVIK_PACKAGE_VERSION overrides the version (the tests build an "older" installer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MORVIK_BUILD:-$root/build}
build64=${MORVIK_BUILD_X64:-$root/build-x64}
dist=${MORVIK_DIST:-$root/dist}

for tool in makensis zip iconv sha256sum i686-w64-mingw32-strip; do
    command -v "$tool" >/dev/null || { echo "package: $tool is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
done

# Version and product name: the lines the DLL's version block is built from.
header=$root/module/Version.h
field() { sed -n "s/^#define $1 //p" "$header"; }
version=${MORVIK_PACKAGE_VERSION:-$(field MORVIK_VERSION_MAJOR).$(field MORVIK_VERSION_MINOR).$(field MORVIK_VERSION_PATCH).$(field MORVIK_VERSION_BUILD)}
product=$(field MORVIK_PRODUCT_NAME | tr -d '"')
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package: bad version '$version'" >&2; exit 1; }

binaries() { echo "$1/module/Morvik.dll $1/tools/host/morvikhost.exe $1/tools/scansim/scansim.exe"; }
have_build() { local f; for f in $(binaries "$1"); do [ -f "$f" ] || return 1; done; }
have_build "$build" || MORVIK_BUILD=$build MORVIK_ARCHS=x86 "$root/scripts/build.sh"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/Morvik-$version
mkdir -p "$top/x86"
cp $(binaries "$build") "$top/x86/"
# The builds carry debug information for the developers; users get the code only.
i686-w64-mingw32-strip --strip-debug "$top"/x86/*
if have_build "$build64"; then
    mkdir -p "$top/x64"
    cp $(binaries "$build64") "$top/x64/"
    x86_64-w64-mingw32-strip --strip-debug "$top"/x64/*
    echo "package: x64 folder from $build64"
else
    echo "package: no 64-bit build in $build64: the package has x86 only"
fi
# Windows text files: the ANSI code page of the add-in's users (1251), CR LF.
windows_text() { sed -e "s/{VERSION}/$version/g" -e 's/$/\r/' "$1" | iconv -f utf-8 -t cp1251 > "$2"; }
windows_text "$root/installer/Morvik.cfg.sample" "$top/Morvik.cfg"
windows_text "$root/installer/ReadMe.txt.in" "$top/ReadMe.txt"
(cd "$top" && find . -type f ! -name SHA256SUMS.txt | sort | sed 's|^\./||' | xargs sha256sum \
    | sed 's/$/\r/' > SHA256SUMS.txt)

mkdir -p "$dist"
zip_file=$dist/Morvik-$version.zip
setup=$dist/Morvik-$version-setup.exe
rm -f "$zip_file" "$setup"
(cd "$stage" && zip -qrX "$zip_file" "Morvik-$version")

defines=(-DVERSION="$version" -DPRODUCT="$product" -DOUTFILE="$setup" -DX86DIR="$top/x86"
         -DCFG="$top/Morvik.cfg" -DREADME="$top/ReadMe.txt")
[ -d "$top/x64" ] && defines+=(-DX64DIR="$top/x64")
makensis -V2 -NOCD "${defines[@]}" "$root/installer/Morvik.nsi" >/dev/null

(cd "$dist" && sha256sum "$(basename "$zip_file")" "$(basename "$setup")" > SHA256SUMS.txt)
echo "package: $dist"
ls -l "$zip_file" "$setup" | awk '{print "package:   " $5 " bytes  " $9}'
