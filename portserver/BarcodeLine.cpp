/*
 * Cuts the scanner's byte stream into barcodes, one byte per call, ending a line at a delimiter or
 * at the length limit.
 */
#include "portserver/BarcodeLine.h"
#include <cstring>

size_t Utf8UnfinishedTail(const char* text, size_t length)
{
    // Back over at most three continuation bytes to the lead byte of the last character.
    for (size_t back = 1; back <= 4 && back <= length; ++back) {
        unsigned char byte = static_cast<unsigned char>(text[length - back]);
        if (byte >= 0x80 && byte <= 0xBF)
            continue;
        size_t needs = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 && byte <= 0xEF ? 3
                     : byte >= 0xC2 && byte <= 0xDF ? 2 : 1;
        // Example: for a line ending E2 82, the lead byte E2 is found two bytes back and needs
        // three, so two bytes are unfinished. A line ending E2 82 AC returns 0.
        return back < needs ? back : 0;
    }
    return 0;
}

const char* FeedByte(CBarcodeLine& line, unsigned char byte, bool keepGroupSeparator, BarcodeEncoding encoding)
{
    if (!IsBarcodeChar(byte, keepGroupSeparator, encoding)) {
        if (line.length == 0)
            return nullptr;
    } else {
        line.text[line.length++] = static_cast<char>(byte);
        if (line.length < CBarcodeLine::MaxLength)
            return nullptr;
        size_t tail = encoding == BarcodeEncoding::Utf8 ? Utf8UnfinishedTail(line.text, line.length) : 0;
        if (tail > 0) {
            // The finished part is copied to done because text is reused: the unfinished tail
            // moves to its front and starts the next barcode.
            size_t whole = line.length - tail;
            std::memcpy(line.done, line.text, whole);
            line.done[whole] = '\0';
            std::memmove(line.text, line.text + whole, tail);
            line.length = tail;
            return line.done;
        }
    }
    line.text[line.length] = '\0';
    line.length = 0;
    return line.text;
}
