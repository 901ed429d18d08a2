#pragma once
// A barcode's bytes as the host's text (UTF-16), by the host process's own Encoding key.
// No I/O.
#include <cstddef>
#include <string>
#include "runtime/BarcodeEncoding.h"

// Missing key and "ansi": the system's ANSI code page. "utf-8": DecodeUtf8.
std::wstring BarcodeText(const char* bytes, size_t length, BarcodeEncoding encoding);

// UTF-8 to UTF-16. Each maximal part of an invalid sequence (a stray continuation byte, a
// character cut short, an overlong form, a surrogate, a value above U+10FFFF) becomes one
// U+FFFD and decoding goes on with the next byte: nothing ends or drops the barcode. Done
// here, not by the platform, whose replacement rules differ between Windows versions and Wine.
std::wstring DecodeUtf8(const char* bytes, size_t length);
