#pragma once
// Cutting the scanner's byte stream into barcodes. No I/O: CSerialReadThread reads the bytes.
#include <cstddef>
#include "portserver/Channel.h"

// The barcode being collected from the serial line.
struct CBarcodeLine {
    static constexpr size_t MaxLength = Channel::MaxBarcode;
    char text[MaxLength + 1] = {};
    size_t length = 0;
};

constexpr unsigned char GroupSeparator = 0x1D;

// Bytes 0x20..0x80 are barcode characters; every other byte ends a barcode. GS1 codes carry
// GS between their variable-length fields: with `keepGroupSeparator` it is a character too.
inline bool IsBarcodeChar(unsigned char byte, bool keepGroupSeparator = false)
{
    return (byte >= 0x20 && byte <= 0x80) || (keepGroupSeparator && byte == GroupSeparator);
}

// Feeds one byte from the scanner into the line. Returns the barcode this byte completes
// (NUL-terminated, inside `line`, valid until the next call) or null. A delimiter on an
// empty line completes nothing, so CR LF gives one barcode. A line that reaches MaxLength
// characters is complete by itself: a scanner that never sends a delimiter cannot overrun it.
const char* FeedByte(CBarcodeLine& line, unsigned char byte, bool keepGroupSeparator = false);
