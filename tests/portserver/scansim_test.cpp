// The scanner simulator's command line: what it opens and the bytes of every write.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tools/scansim/ScanSimOptions.h"

namespace {

// Parses and builds in one go. A parse error or a failed build is only a non-fatal expectation, so
// the test goes on and compares whatever writes came out.
std::vector<std::string> Writes(const std::vector<std::string>& args)
{
    CScanSimOptions options;
    std::string error = ParseScanSimArgs(args, options);
    EXPECT_EQ(error, "");
    std::vector<std::string> writes;
    EXPECT_TRUE(BuildWrites(options, writes, error)) << error;
    return writes;
}

TEST(ScanSim, PortNames)
{
    // Every form here becomes "//./COM5": any case of the prefix, a bare number, either
    // device-path spelling, and a leading zero dropped.
    for (const char* name : {"COM5", "com5", "5", "//./COM5", "\\\\.\\COM5", "Com05"})
        EXPECT_EQ(ScanSimDeviceName(name), "//./COM5") << name;
    // Rejected names give an empty string: no digits, not COM, a sign, port zero, or a number too
    // long.
    for (const char* name : {"", "COM", "COMx", "LPT1", "COM-1", "0", "COM99999999999"})
        EXPECT_EQ(ScanSimDeviceName(name), "") << name;
}

TEST(ScanSim, Terminators)
{
    struct Case {
        const char* text;
        std::string bytes;
    };
    for (const Case& c : {Case{"cr", "\r"}, Case{"crlf", "\r\n"}, Case{"lf", "\n"}, Case{"none", ""},
                          Case{"0x00", std::string(1, '\0')}, Case{"0x81", "\x81"}, Case{"0X1f", "\x1F"}}) {
        // The "?" preset proves that ParseTerminator itself wrote the result, including the empty
        // one for "none".
        std::string bytes = "?";
        EXPECT_TRUE(ParseTerminator(c.text, bytes)) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    std::string bytes;
    // Only lowercase words and 0x with exactly two hex digits pass, so "CR", one or three digits
    // and a plain decimal fail.
    for (const char* bad : {"", "CR", "0x", "0x1", "0x123", "0xZZ", "13"})
        EXPECT_FALSE(ParseTerminator(bad, bytes)) << bad;
}

TEST(ScanSim, HexBytes)
{
    std::string bytes, error;
    EXPECT_TRUE(ParseHexBytes("41 42 0d", bytes, error));
    EXPECT_EQ(bytes, "AB\r");
    // Pairs may be separated by space, comma or colon, or run together.
    EXPECT_TRUE(ParseHexBytes("7F80,81:00", bytes, error));
    EXPECT_EQ(bytes, std::string("\x7F\x80\x81\0", 4));
    EXPECT_TRUE(ParseHexBytes("", bytes, error));
    EXPECT_EQ(bytes, "");
    for (const char* bad : {"4", "41 4", "4 14", "GG", "41-42"}) {
        // Cleared so that each case must set its own message.
        error.clear();
        EXPECT_FALSE(ParseHexBytes(bad, bytes, error)) << bad;
        EXPECT_NE(error, "") << bad;
    }
}

TEST(ScanSim, WritesCarryTerminatorsBurstsAndRepeats)
{
    // The default terminator is CR, with one write per text.
    EXPECT_EQ(Writes({"COM3", "A1", "B2"}), (std::vector<std::string>{"A1\r", "B2\r"}));
    // With a burst of 2, texts share a write in pairs and the odd one out goes alone.
    EXPECT_EQ(Writes({"COM3", "--term", "crlf", "--burst", "2", "A", "B", "C"}),
              (std::vector<std::string>{"A\r\nB\r\n", "C\r\n"}));
    EXPECT_EQ(Writes({"COM3", "--term", "none", "--repeat", "2", "X"}), (std::vector<std::string>{"X", "X"}));
    // With --hex, each argument is raw bytes and gets no terminator unless --term names one, as
    // the next line shows.
    EXPECT_EQ(Writes({"COM3", "--hex", "41 42", "0D"}), (std::vector<std::string>{"AB", "\r"}));
    EXPECT_EQ(Writes({"COM3", "--hex", "--term", "lf", "41"}), (std::vector<std::string>{"A\n"}));
    // "--" ends the options, so what follows is sent as text.
    EXPECT_EQ(Writes({"COM3", "--", "--not-an-option"}), (std::vector<std::string>{"--not-an-option\r"}));
}

TEST(ScanSim, GroupSeparatorsInGs1Codes)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> writes;
    } cases[] = {
        {{"COM3", "--gs", "0104607001234567" "21AB<GS>91EE<GS>92XY"},
         {"0104607001234567" "21AB\x1D" "91EE\x1D" "92XY\r"}},
        {{"COM3", "--gs", "<GS>A<GS><GS>", "B"}, {"\x1D" "A\x1D\x1D\r", "B\r"}},
        {{"COM3", "--gs", "--term", "crlf", "<GS<GS>>"}, {"<GS\x1D>\r\n"}},
        {{"COM3", "A<GS>B"}, {"A<GS>B\r"}},  // without --gs the text is sent as it is
    };
    // Only a complete "<GS>" becomes 0x1D, so "<GS<GS>>" keeps its outer brackets.
    for (const Case& c : cases)
        EXPECT_EQ(Writes(c.args), c.writes) << ::testing::PrintToString(c.args);

    CScanSimOptions options;
    // --gs and --hex exclude each other.
    EXPECT_NE(ParseScanSimArgs({"COM3", "--gs", "--hex", "41"}, options), "");
}

TEST(ScanSim, RefusesBadCommandLines)
{
    // Covers no arguments, a non-COM port, no text, an option without its value, a negative pace,
    // a zero burst, a non-numeric repeat, a bad terminator and an unknown option.
    const std::vector<std::vector<std::string>> bad{
        {},
        {"LPT1", "X"},
        {"COM3"},
        {"COM3", "--pace"},
        {"COM3", "--pace", "-5", "X"},
        {"COM3", "--burst", "0", "X"},
        {"COM3", "--repeat", "x", "X"},
        {"COM3", "--term", "cr lf", "X"},
        {"COM3", "--mode"},
        {"COM3", "--frobnicate", "X"},
    };
    for (const auto& args : bad) {
        CScanSimOptions options;
        EXPECT_NE(ParseScanSimArgs(args, options), "") << (args.empty() ? "(none)" : args.back());
    }
    CScanSimOptions options;
    // An odd hex argument passes parsing and fails only when the writes are built.
    ASSERT_EQ(ParseScanSimArgs({"COM3", "--hex", "4"}, options), "");
    std::vector<std::string> writes;
    std::string error;
    EXPECT_FALSE(BuildWrites(options, writes, error));
    EXPECT_NE(error, "");
}

TEST(ScanSim, StandardInputNeedsNoArguments)
{
    CScanSimOptions options;
    // "-" takes the texts from standard input, so no text arguments follow.
    EXPECT_EQ(ParseScanSimArgs({"COM3", "-", "--pace", "100"}, options), "");
    EXPECT_TRUE(options.fromStdin);
    EXPECT_EQ(options.paceMs, 100u);
}

}  // namespace
