#pragma once
// The product's version and name: the DLL's version block includes this file, and
// scripts/package.sh reads the same lines for the installer and the package names.
#define MORVIK_VERSION_MAJOR 1
#define MORVIK_VERSION_MINOR 0
#define MORVIK_VERSION_PATCH 0
#define MORVIK_VERSION_BUILD 4
#define MORVIK_PRODUCT_NAME "Morvik Module"

#define MORVIK_STRINGIFY_(x) #x
#define MORVIK_STRINGIFY(x) MORVIK_STRINGIFY_(x)
// "1, 0, 0, 4": the form of the version block's texts.
#define MORVIK_VERSION_COMMAS                                                                  \
    MORVIK_STRINGIFY(MORVIK_VERSION_MAJOR) ", " MORVIK_STRINGIFY(MORVIK_VERSION_MINOR) ", "    \
    MORVIK_STRINGIFY(MORVIK_VERSION_PATCH) ", " MORVIK_STRINGIFY(MORVIK_VERSION_BUILD)
