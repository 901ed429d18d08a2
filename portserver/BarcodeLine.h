#pragma once
// Cutting the scanner's byte stream into barcodes. No I/O: CSerialReadThread reads the bytes.
#include <cstddef>
#include "portserver/Channel.h"
#include "runtime/BarcodeEncoding.h"

// The barcode being collected from the serial line. The reader empties it by setting
// `length` to 0.
struct CBarcodeLine {
    static constexpr size_t MaxLength = Channel::MaxBarcode;
    char text[MaxLength + 1] = {};
    size_t length = 0;
    // A barcode handed over while the line already holds the start of the next one (a UTF-8
    // character that the length limit would have cut).
    char done[MaxLength + 1] = {};
};

constexpr unsigned char GroupSeparator = 0x1D;

// Bytes 0x20..0x80 are barcode characters (0x20..0xFF with Encoding=ansi or utf-8); every
// other byte ends a barcode. GS1 codes carry GS between their variable-length fields: with
// `keepGroupSeparator` it is a character too.
inline bool IsBarcodeChar(unsigned char byte, bool keepGroupSeparator = false,
                          BarcodeEncoding encoding = BarcodeEncoding::Legacy)
{
    const unsigned char highest = encoding == BarcodeEncoding::Legacy ? 0x80 : 0xFF;
    return (byte >= 0x20 && byte <= highest) || (keepGroupSeparator && byte == GroupSeparator);
}

// Feeds one byte from the scanner into the line. Returns the barcode this byte completes
// (NUL-terminated, inside `line`, valid until the next call) or null. A delimiter on an
// empty line completes nothing, so CR LF gives one barcode. A line that reaches MaxLength
// bytes is complete by itself: a scanner that never sends a delimiter cannot overrun it.
// With UTF-8 such a line ends before a character the limit would cut; that character's
// bytes (at most three) start the next barcode. Invalid UTF-8 is kept as it came.
const char* FeedByte(CBarcodeLine& line, unsigned char byte, bool keepGroupSeparator = false,
                     BarcodeEncoding encoding = BarcodeEncoding::Legacy);

// Bytes at the end of `text` that begin a UTF-8 character still missing bytes (0..3).
size_t Utf8UnfinishedTail(const char* text, size_t length);
