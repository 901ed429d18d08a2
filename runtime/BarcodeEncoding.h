#pragma once
// What the bytes of a barcode mean, from the key Encoding of section Kesto. The process that
// holds the serial port cuts by it; each host process turns the bytes into text by its own.
enum class BarcodeEncoding {
    // Key missing: bytes 0x20..0x80 are barcode characters, read in the ANSI code page.
    Legacy,
    // "ansi": bytes 0x20..0xFF, read in the ANSI code page.
    Ansi,
    // "utf-8": bytes 0x20..0xFF, read as UTF-8.
    Utf8,
};
