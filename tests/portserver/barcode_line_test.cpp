// Cutting the serial byte stream into barcodes (FeedByte), by KeepGroupSeparator and Encoding.
#include <gtest/gtest.h>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include "portserver/BarcodeLine.h"

namespace {

using Barcodes = std::vector<std::string>;

Barcodes Cut(const std::string& bytes, bool keepGroupSeparator = false,
             BarcodeEncoding encoding = BarcodeEncoding::Legacy)
{
    CBarcodeLine line;
    Barcodes barcodes;
    for (unsigned char b : bytes)
        if (const char* barcode = FeedByte(line, b, keepGroupSeparator, encoding))
            barcodes.emplace_back(barcode);
    return barcodes;
}

// `barcodes` without the keys. `kept`: KeepGroupSeparator=1 (default: `barcodes`). `wide`:
// Encoding=ansi and utf-8, which cut alike below the length limit (default: `barcodes`).
// `wideKept`: both keys (default: `wide` when given, else `kept`).
struct CutCase {
    const char* name;
    std::string bytes;
    Barcodes barcodes;
    std::optional<Barcodes> kept = std::nullopt;
    std::optional<Barcodes> wide = std::nullopt;
    std::optional<Barcodes> wideKept = std::nullopt;
};

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, Yields)
{
    const CutCase& c = GetParam();
    const Barcodes kept = c.kept.value_or(c.barcodes);
    const Barcodes wide = c.wide.value_or(c.barcodes);
    const Barcodes wideKept = c.wideKept.value_or(c.wide ? wide : kept);
    EXPECT_EQ(Cut(c.bytes), c.barcodes) << "no keys";
    EXPECT_EQ(Cut(c.bytes, true), kept) << "group separator kept";
    for (BarcodeEncoding e : {BarcodeEncoding::Ansi, BarcodeEncoding::Utf8}) {
        EXPECT_EQ(Cut(c.bytes, false, e), wide) << "encoding " << static_cast<int>(e);
        EXPECT_EQ(Cut(c.bytes, true, e), wideKept) << "encoding " << static_cast<int>(e) << ", group separator kept";
    }
}

// "Привет" in Windows-1251 and in UTF-8.
const std::string Cp1251Hello = "\xCF\xF0\xE8\xE2\xE5\xF2";
const std::string Utf8Hello = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

INSTANTIATE_TEST_SUITE_P(Table, CutTest, ::testing::Values(
    CutCase{"CrLf", "ABC123\r\n", {"ABC123"}},
    CutCase{"Lf", "ABC\n", {"ABC"}},
    CutCase{"Nul", std::string("ABC\0", 4), {"ABC"}},
    CutCase{"HighAndDelKept", "\x7F\x80" "A\r", {"\x7F\x80" "A"}},
    CutCase{"Byte81Cuts", "AB\x81" "CD\r", {"AB", "CD"}, std::nullopt, {{"AB\x81" "CD"}}},
    CutCase{"Byte1FCuts", "AB\x1F" "CD\r", {"AB", "CD"}},
    CutCase{"ByteFFCuts", "AB\xFF\r", {"AB"}, std::nullopt, {{"AB\xFF"}}},
    CutCase{"SpaceKept", " A B \r", {" A B "}},
    CutCase{"NoTerminator", "NOEND", {}},
    CutCase{"OnlyDelimiters", "\r\n\r\n\x01\x1F", {}},
    CutCase{"BackToBack", "ONE\rTWO\r\nTHREE\r", {"ONE", "TWO", "THREE"}},
    // GS1: 0x1D between variable-length fields.
    CutCase{"GsInside", "0104607001234567" "21ABC\x1D" "91EE06\x1D" "92XYZ\r",
            {"0104607001234567" "21ABC", "91EE06", "92XYZ"},
            {{"0104607001234567" "21ABC\x1D" "91EE06\x1D" "92XYZ"}}},
    CutCase{"GsAtStart", "\x1D" "0104607\r", {"0104607"}, {{"\x1D" "0104607"}}},
    CutCase{"GsAtEnd", "21AB\x1D\r\n", {"21AB"}, {{"21AB\x1D"}}},
    CutCase{"GsDoubled", "21A\x1D\x1D" "91B\r", {"21A", "91B"}, {{"21A\x1D\x1D" "91B"}}},
    CutCase{"GsAlone", "\x1D\r", {}, {{"\x1D"}}},
    CutCase{"GsBeforeCrLfAndAfter", "A\x1D\r\n\x1D" "B\r\n", {"A", "B"}, {{"A\x1D", "\x1D" "B"}}},
    CutCase{"OtherControlBytesStillCut", "A\x1C" "B\x1E" "C\x1D" "D\r", {"A", "B", "C", "D"},
            {{"A", "B", "C\x1D" "D"}}},
    // Cyrillic: without the key every letter's byte ends a barcode (0x80 alone survives).
    CutCase{"Cp1251Cyrillic", "ST" + Cp1251Hello + "\r", {"ST"}, std::nullopt, {{"ST" + Cp1251Hello}}},
    CutCase{"Utf8Cyrillic", Utf8Hello + "\r\n", {"\x80"}, std::nullopt, {{Utf8Hello}}},
    CutCase{"CyrillicAroundGs", Utf8Hello + "\x1D" "21\r", {"\x80", "21"}, {{"\x80", "\x1D" "21"}},
            {{Utf8Hello, "21"}}, {{Utf8Hello + "\x1D" "21"}}},
    // Bytes that are not UTF-8 stay in the barcode; the host makes U+FFFD of them.
    CutCase{"InvalidUtf8Kept", "A\xC3(\xFF\xBF" "B\r", {"A", "(", "B"}, std::nullopt, {{"A\xC3(\xFF\xBF" "B"}}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

std::string Digits(size_t n)
{
    std::string digits;
    for (size_t i = 0; i < n; ++i)
        digits += static_cast<char>('0' + i % 10);
    return digits;
}

TEST(Cut, OverlongLineIsHandedOverInFullLinesWithoutOverrun)
{
    const std::string digits = Digits(1500);
    Barcodes barcodes = Cut(digits + "\r");
    ASSERT_EQ(barcodes.size(), 2u);
    EXPECT_EQ(barcodes[0], digits.substr(0, 1023));
    EXPECT_EQ(barcodes[1], digits.substr(1023));

    // Exactly a full line and its terminator: one barcode, the terminator meets an empty line.
    barcodes = Cut(digits.substr(0, 1023) + "\r\n");
    ASSERT_EQ(barcodes.size(), 1u);
    EXPECT_EQ(barcodes[0].size(), 1023u);

    // A long stream without any delimiter keeps the buffer bounded.
    CBarcodeLine line;
    size_t handed = 0;
    for (int i = 0; i < 100000; ++i) {
        if (const char* barcode = FeedByte(line, 'A')) {
            EXPECT_EQ(std::strlen(barcode), 1023u);
            ++handed;
        }
        ASSERT_LT(line.length, CBarcodeLine::MaxLength);
    }
    EXPECT_EQ(handed, 100000u / 1023u);

    // Two-byte letters without a delimiter: 1023 is odd, so every barcode holds 511 whole
    // letters and the 512th starts the next one.
    CBarcodeLine utf8;
    const size_t letters = 100000;
    handed = 0;
    for (size_t i = 0; i < letters; ++i) {
        for (unsigned char b : {0xD0, 0x94}) {
            if (const char* barcode = FeedByte(utf8, b, false, BarcodeEncoding::Utf8)) {
                EXPECT_EQ(std::strlen(barcode), 1022u);
                ++handed;
            }
            ASSERT_LT(utf8.length, CBarcodeLine::MaxLength);
        }
    }
    EXPECT_EQ(handed, (2 * letters - 1) / 1022);
}

// The limit counts bytes. With UTF-8 a character it would cut moves whole into the next
// barcode; with ansi the line is cut at 1023 bytes as it stands.
TEST(Cut, LimitNeverSplitsAUtf8Character)
{
    struct Case {
        const char* name;
        size_t before;            // ASCII digits in front of the character
        std::string character;
        size_t firstUtf8Length;   // of the first barcode with Encoding=utf-8
    };
    for (const Case& c : {Case{"two bytes, one over", 1022, "\xD0\x94", 1022},
                          Case{"three bytes, two over", 1021, "\xE2\x82\xAC", 1021},
                          Case{"three bytes, one over", 1022, "\xE2\x82\xAC", 1022},
                          Case{"four bytes, three over", 1020, "\xF0\x9F\x98\x80", 1020},
                          Case{"two bytes, just fitting", 1021, "\xD0\x94", 1023},
                          Case{"four bytes, just fitting", 1019, "\xF0\x9F\x98\x80", 1023}}) {
        const std::string head = Digits(c.before);
        const std::string bytes = head + c.character + "Z\r";
        const Barcodes utf8 = Cut(bytes, false, BarcodeEncoding::Utf8);
        const Barcodes ansi = Cut(bytes, false, BarcodeEncoding::Ansi);
        const std::string whole = head + c.character + "Z";
        ASSERT_EQ(utf8.size(), 2u) << c.name;
        EXPECT_EQ(utf8[0], whole.substr(0, c.firstUtf8Length)) << c.name;
        EXPECT_EQ(utf8[1], whole.substr(c.firstUtf8Length)) << c.name;
        ASSERT_EQ(ansi.size(), 2u) << c.name;
        EXPECT_EQ(ansi[0], whole.substr(0, 1023)) << c.name;
        EXPECT_EQ(ansi[1], whole.substr(1023)) << c.name;
    }
}

TEST(Cut, LimitKeepsInvalidUtf8AsItCame)
{
    // A byte that starts no character, and a lead byte followed by a delimiter: no carry-over
    // for the first, the second alone in the next barcode (U+FFFD for the host).
    Barcodes barcodes = Cut(Digits(1022) + "\xFF" "A\r", false, BarcodeEncoding::Utf8);
    ASSERT_EQ(barcodes.size(), 2u);
    EXPECT_EQ(barcodes[0], Digits(1022) + "\xFF");
    EXPECT_EQ(barcodes[1], "A");
    barcodes = Cut(Digits(1022) + "\xD0\r", false, BarcodeEncoding::Utf8);
    ASSERT_EQ(barcodes.size(), 2u);
    EXPECT_EQ(barcodes[0], Digits(1022));
    EXPECT_EQ(barcodes[1], "\xD0");
}

TEST(Cut, AReadStepThatEmptiesTheLineDropsTheCarriedCharacter)
{
    // The reader sets the length to 0 after silence: the part of a character carried over
    // belongs to the run the silence ended.
    CBarcodeLine line;
    const std::string bytes = Digits(1022) + "\xD0";
    const char* barcode = nullptr;
    for (unsigned char b : bytes)
        barcode = FeedByte(line, b, false, BarcodeEncoding::Utf8);
    ASSERT_NE(barcode, nullptr);
    EXPECT_EQ(std::string(barcode), Digits(1022));
    line.length = 0;
    FeedByte(line, 'B', false, BarcodeEncoding::Utf8);
    barcode = FeedByte(line, '\r', false, BarcodeEncoding::Utf8);
    ASSERT_NE(barcode, nullptr);
    EXPECT_STREQ(barcode, "B");
}

}  // namespace
