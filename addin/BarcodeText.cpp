/*
 * Converts barcode bytes to UTF-16, either through the system ANSI code page or through a decoder
 * of its own that reads each lead byte, checks its continuation bytes and puts one U+FFFD for each
 * bad part.
 */
#include "addin/BarcodeText.h"
#include <windows.h>

namespace {
constexpr wchar_t Replacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

void AppendCodePoint(std::wstring& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<wchar_t>(c);
        return;
    }
    // Above the BMP the code point becomes a surrogate pair: U+1F600 leaves 0xF600, which gives
    // 0xD83D and then 0xDE00.
    c -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (c >> 10));
    out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
}
}  // namespace

std::wstring DecodeUtf8(const char* bytes, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    std::wstring out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        unsigned char lead = p[i];
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte: this rules out overlong forms,
        // surrogates and values above U+10FFFF at the earliest byte.
        size_t needs = 0;
        unsigned char low = 0x80, high = 0xBF;
        char32_t c = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needs = 2, c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needs = 3, c = lead & 0x0F;
            // E0 followed by 80..9F would encode below U+0800 (overlong), and ED followed by
            // A0..BF would be a surrogate; F0 below 90 is overlong, and F4 above 8F goes past
            // U+10FFFF.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needs = 4, c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Leads 80..BF, C0, C1 and F5..FF each give one U+FFFD.
            out += Replacement;
            ++i;
            continue;
        }
        size_t taken = 1;
        // The first byte that does not fit is not consumed and is read again as a lead: E2 82 41
        // gives one U+FFFD, then A.
        while (taken < needs && i + taken < length) {
            unsigned char next = p[i + taken];
            bool fits = taken == 1 ? next >= low && next <= high : IsContinuation(next);
            if (!fits)
                break;
            c = (c << 6) | (next & 0x3F);
            ++taken;
        }
        if (taken == needs)
            AppendCodePoint(out, c);
        else
            out += Replacement;
        i += taken;
    }
    return out;
}

std::wstring BarcodeText(const char* bytes, size_t length, BarcodeEncoding encoding)
{
    if (length == 0)
        return std::wstring();
    if (encoding == BarcodeEncoding::Utf8)
        return DecodeUtf8(bytes, length);
    // The first call sizes the result and the second fills it; a failed sizing call gives an empty
    // text.
    int n = ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(length), nullptr, 0);
    std::wstring wide(n > 0 ? n : 0, L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(length), &wide[0], n);
    return wide;
}
