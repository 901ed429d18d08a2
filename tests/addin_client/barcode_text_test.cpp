// A barcode's bytes as the host's text, by Encoding. The test prefix's ANSI code page is 1251.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "addin/BarcodeText.h"
#include "portserver/BarcodeLine.h"

namespace {

struct TextCase {
    const char* name;
    std::string bytes;
    std::wstring ansi;  // the missing key and "ansi"
    std::wstring utf8;
};

class BarcodeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(BarcodeTextTest, Reads)
{
    ASSERT_EQ(::GetACP(), 1251u) << "the tests run with the Cyrillic ANSI code page";
    const TextCase& c = GetParam();
    EXPECT_EQ(BarcodeText(c.bytes.data(), c.bytes.size(), BarcodeEncoding::Legacy), c.ansi);
    EXPECT_EQ(BarcodeText(c.bytes.data(), c.bytes.size(), BarcodeEncoding::Ansi), c.ansi);
    EXPECT_EQ(BarcodeText(c.bytes.data(), c.bytes.size(), BarcodeEncoding::Utf8), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Table, BarcodeTextTest, ::testing::Values(
    TextCase{"Empty", "", L"", L""},
    TextCase{"Ascii", "4607001234568", L"4607001234568", L"4607001234568"},
    TextCase{"GroupSeparator", "21A\x1D" "91B", L"21A\x1D" L"91B", L"21A\x1D" L"91B"},
    TextCase{"Cp1251Cyrillic", "\xCF\xF0\xE8\xE2\xE5\xF2", L"\x041F\x0440\x0438\x0432\x0435\x0442",
             L"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"},
    TextCase{"Utf8Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8", L"\x0420\x045F\x0421\x0402\x0420\x0451",
             L"\x041F\x0440\x0438"},
    TextCase{"Utf8ThreeAndFourBytes", "\xE2\x84\x96\xF0\x9F\x99\x82",
             L"\x0432\x201E\x2013\x0440\x045F\x2122\x201A", L"\x2116\xD83D\xDE42"},
    // Invalid UTF-8: one U+FFFD per broken part, and the text goes on after it.
    TextCase{"StrayContinuation", "A\x80" "B", L"A\x0402" L"B", L"A\xFFFD" L"B"},
    TextCase{"LeadWithoutContinuation", "A\xD0" "B", L"A\x0420" L"B", L"A\xFFFD" L"B"},
    TextCase{"ThreeByteCutShort", "\xE2\x82" "Z", L"\x0432\x201AZ", L"\xFFFDZ"},
    TextCase{"CutAtTheEnd", "AB\xF0\x9F\x99", L"AB\x0440\x045F\x2122", L"AB\xFFFD"},
    TextCase{"Overlong", "\xC0\xAF" "A", L"\x0410\x0407" L"A", L"\xFFFD\xFFFD" L"A"},
    TextCase{"OverlongThreeBytes", "\xE0\x80\xAF", L"\x0430\x0402\x0407", L"\xFFFD\xFFFD\xFFFD"},
    TextCase{"Surrogate", "\xED\xA0\x80", L"\x043D\x00A0\x0402", L"\xFFFD\xFFFD\xFFFD"},
    TextCase{"AboveU10FFFF", "\xF4\x90\x80\x80", L"\x0444\x0452\x0402\x0402", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
    TextCase{"ByteFF", "\xFF" "1", L"\x044F" L"1", L"\xFFFD" L"1"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// The cutter and the conversion together at the length limit: a UTF-8 character that would
// straddle it arrives whole in the second barcode, nothing becomes U+FFFD.
TEST(BarcodeText, ACharacterAtTheLimitArrivesWhole)
{
    std::string bytes(1022, 'A');
    bytes += "\xD0\x96\xD0\x96\r";  // two Cyrillic letters
    CBarcodeLine line;
    std::wstring joined;
    int barcodes = 0;
    for (unsigned char b : bytes) {
        if (const char* barcode = FeedByte(line, b, false, BarcodeEncoding::Utf8)) {
            joined += BarcodeText(barcode, std::strlen(barcode), BarcodeEncoding::Utf8);
            ++barcodes;
        }
    }
    EXPECT_EQ(barcodes, 2);
    EXPECT_EQ(joined, std::wstring(1022, L'A') + L"\x0416\x0416");
}

}  // namespace
