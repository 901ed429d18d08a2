// The client's framing of the received byte stream into barcode texts.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "addin/BarcodeFraming.h"

namespace {

using Texts = std::vector<std::string>;

// Feeds the chunks in order and collects every text given out.
Texts FeedAll(CBarcodeFraming& framing, const std::vector<std::string>& chunks)
{
    // Each text is moved out of the vector that Feed returns; that vector lives until its inner
    // loop ends.
    Texts out;
    for (const std::string& chunk : chunks)
        for (std::string& text : framing.Feed(chunk.data(), chunk.size()))
            out.push_back(std::move(text));
    return out;
}

// A string literal ending in \0 would be cut at the NUL by the std::string constructor, so the
// byte is built by count.
std::string Nul() { return std::string(1, '\0'); }

struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;
    Texts expected;
    // Bytes still held without a closing NUL after the last chunk, as TailLength reports them.
    size_t tailAfter;
};

// 1023 bytes is the longest text given out without a NUL; k1024 is one byte longer, so it comes
// out as 1023 B's and then "B".
const std::string k1023(1023, 'A');
const std::string k1024(1024, 'B');

std::vector<FramingCase> Cases()
{
    // Worked example: 3000 C's and a NUL give 1023, 1023 and 954 bytes, since 2×1023 + 954 = 3000;
    // a full 1023 followed by "xyz" gives the 1023 at once and holds 3 bytes.
    return {
        {"OneBarcode", {"123" + Nul()}, {"123"}, 0},
        {"TwoInOneChunk", {"ABC" + Nul() + "4607" + Nul()}, {"ABC", "4607"}, 0},
        {"TailCarriedOver", {"12", "34" + Nul()}, {"1234"}, 0},
        {"TailWaitsForItsNul", {"AB" + Nul() + "CD"}, {"AB"}, 2},
        {"TailAcrossThreeChunks", {"1", "2", "3" + Nul()}, {"123"}, 0},
        {"Full1023WithoutNulThenRest", {k1024 + Nul()}, {std::string(1023, 'B'), "B"}, 0},
        {"Full1023WithoutNulRestWaits", {k1023 + "xyz"}, {k1023}, 3},
        {"Exactly1023ThenNul", {k1023 + Nul()}, {k1023}, 0},
        {"Message1024Split1023And1", {k1023, Nul()}, {k1023}, 0},
        {"Message1024Split1And1023", {"A", std::string(1022, 'A') + Nul()}, {k1023}, 0},
        {"LongRunCutEvery1023", {std::string(3000, 'C') + Nul()},
         {std::string(1023, 'C'), std::string(1023, 'C'), std::string(954, 'C')}, 0},
        {"LoneNulSkipped", {Nul()}, {}, 0},
        {"LeadingNulsSkipped", {Nul() + Nul() + "X1" + Nul()}, {"X1"}, 0},
        {"NulsBetweenSkipped", {"A" + Nul() + Nul() + Nul() + "B" + Nul()}, {"A", "B"}, 0},
        {"EmptyChunkChangesNothing", {"", "7" + Nul(), ""}, {"7"}, 0},
        {"HighBytesUnchanged", {"\x80\x81\xC0\xFF" + Nul()}, {"\x80\x81\xC0\xFF"}, 0},
        {"ControlBytesUnchanged", {"\x01\x0D\x0A" + Nul()}, {"\x01\x0D\x0A"}, 0},
    };
}

// Lets gtest print a failing case by its name instead of its chunk bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsTheStream)
{
    const FramingCase& c = GetParam();
    CBarcodeFraming framing;
    EXPECT_EQ(FeedAll(framing, c.chunks), c.expected);
    EXPECT_EQ(framing.TailLength(), c.tailAfter);
}

// Test names come from the case names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Table, Framing, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// Wherever TCP cuts two messages, both come out once and whole.
TEST(FramingSplit, EverySplitPositionOfTwoMessages)
{
    // The stream is 12 bytes, so the loops try 13×14/2 = 91 cut pairs, including empty first,
    // middle or last chunks.
    const std::string stream = "4600001" + Nul() + "\x80Z9" + Nul();
    for (size_t first = 0; first <= stream.size(); ++first) {
        for (size_t second = first; second <= stream.size(); ++second) {
            CBarcodeFraming framing;
            Texts got = FeedAll(framing, {stream.substr(0, first), stream.substr(first, second - first),
                                          stream.substr(second)});
            EXPECT_EQ(got, (Texts{"4600001", "\x80Z9"})) << "cuts at " << first << " and " << second;
            EXPECT_EQ(framing.TailLength(), 0u);
        }
    }
}

TEST(FramingSplit, ByteByByte)
{
    const std::string stream = "ABC123" + Nul() + "Q" + Nul();
    CBarcodeFraming framing;
    Texts got;
    // One-byte Feeds check that a text is built only from tail bytes carried across calls.
    for (char byte : stream)
        for (std::string& text : framing.Feed(&byte, 1))
            got.push_back(text);
    EXPECT_EQ(got, (Texts{"ABC123", "Q"}));
}

TEST(FramingReset, DiscardsTheTail)
{
    CBarcodeFraming framing;
    EXPECT_TRUE(FeedAll(framing, {"half-of-old"}).empty());
    // No NUL arrived, so all 11 bytes of "half-of-old" wait as the tail.
    EXPECT_EQ(framing.TailLength(), 11u);
    framing.Reset();
    EXPECT_EQ(framing.TailLength(), 0u);
    EXPECT_EQ(FeedAll(framing, {"new" + Nul()}), (Texts{"new"}));
}

TEST(FramingReset, AfterAFullTextStartsClean)
{
    CBarcodeFraming framing;
    EXPECT_EQ(FeedAll(framing, {k1023 + "tail"}), (Texts{k1023}));
    framing.Reset();
    // Reset dropped the held "tail", and the leading NUL is skipped as an empty text, so only "x"
    // comes out.
    EXPECT_EQ(FeedAll(framing, {Nul() + "x" + Nul()}), (Texts{"x"}));
}

}  // namespace
