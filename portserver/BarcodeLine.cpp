#include "portserver/BarcodeLine.h"

const char* FeedByte(CBarcodeLine& line, unsigned char byte, bool keepGroupSeparator)
{
    if (!IsBarcodeChar(byte, keepGroupSeparator)) {
        if (line.length == 0)
            return nullptr;
    } else {
        line.text[line.length++] = static_cast<char>(byte);
        if (line.length < CBarcodeLine::MaxLength)
            return nullptr;
    }
    line.text[line.length] = '\0';
    line.length = 0;
    return line.text;
}
