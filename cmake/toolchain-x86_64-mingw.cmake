# Cross-compile for 64-bit Windows with MinGW-w64 (posix thread model); tests run in a win64
# prefix.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
