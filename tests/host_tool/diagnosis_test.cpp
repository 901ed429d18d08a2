// What morvikhost.exe says about what it found: the words must name the cause and the one
// command that fixes it, for every bitness combination.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tools/host/HostDiagnosis.h"

namespace {

// Each line goes into one string followed by "\n", so a test can search across line ends: "TCP
// port: 2010\n" holds only when 2010 ends its line. An empty vector gives an empty string.
std::wstring Joined(const std::vector<std::wstring>& lines)
{
    std::wstring all;
    for (const std::wstring& line : lines)
        all += line + L"\n";
    return all;
}

// GS turns into <GS>, and any other control byte or 0x7F into two uppercase hex digits in angle
// brackets. Cyrillic text and the empty string pass unchanged. A literal is split after each
// "\x001D" so the characters that follow are not read as more hex digits of the escape.
TEST(ShowControls, MakesSeparatorsVisible)
{
    struct Case {
        std::wstring text, shown;
    } cases[] = {
        {L"4607001234567", L"4607001234567"},
        {L"0104607\x001D" L"21AB", L"0104607<GS>21AB"},
        {L"\x001D" L"01", L"<GS>01"},
        {L"91EE\x001D", L"91EE<GS>"},
        {L"A\x001D\x001D" L"B", L"A<GS><GS>B"},
        {L"A\x001E" L"B\x0009\x007F", L"A<1E>B<09><7F>"},
        {L"Код", L"Код"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShowControls(c.text), c.shown);
}

// Each byte becomes two uppercase hex digits, with single spaces between bytes. 0x80 and 0xFF
// print as 80 and FF, not sign-extended.
TEST(HexBytes, TwoDigitsPerByte)
{
    EXPECT_EQ(HexBytes(""), "");
    EXPECT_EQ(HexBytes("A"), "41");
    // The literal is split after "\x1D" so that '9' stays a separate character. The length 6 is
    // given explicitly to the constructor.
    EXPECT_EQ(HexBytes(std::string("01\x1D" "9\x80\xFF", 6)), "30 31 1D 39 80 FF");
}

// Base facts for a failed CLSIDFromProgID with 0x800401F3 and a DLL found beside the tool. The
// cases pick the bitness: (false,false) is 32-bit Windows, (false,true) a 32-bit tool on 64-bit
// Windows, and (true,true) a 64-bit tool.
CRegistrationFacts Facts(bool process64, bool os64)
{
    CRegistrationFacts f;
    f.step = "CLSIDFromProgID";
    f.hr = static_cast<HRESULT>(0x800401F3);
    f.process64 = process64;
    f.os64 = os64;
    f.dllBeside = L"C:\\Morvik\\Morvik.dll";
    return f;
}

TEST(ExplainCreateFailure, NamesTheCauseAndTheCommand)
{
    struct Case {
        const char* name;
        CRegistrationFacts facts;
        std::vector<std::wstring> says;     // each must appear
        std::vector<std::wstring> never;    // none may appear
    };
    // The server is registered only in the other bitness view. A 32-bit tool on 64-bit Windows
    // must point to the 64-bit tool, and a 64-bit tool must not mention SysWOW64.
    CRegistrationFacts only64 = Facts(false, true);
    only64.otherServer = L"C:\\Program Files\\Morvik\\x64\\Morvik.dll";
    CRegistrationFacts only32 = Facts(true, true);
    only32.otherServer = L"C:\\Program Files (x86)\\Morvik\\Morvik.dll";
    // CoCreateInstance fails with 0x8007007E for a registered file that is left marked as not
    // existing. The copy named broken differs only in ownServerExists, so the expected words
    // switch from "does not exist" to the 32-bit check.
    CRegistrationFacts moved = Facts(false, false);
    moved.step = "CoCreateInstance";
    moved.hr = static_cast<HRESULT>(0x8007007E);
    moved.ownServer = L"C:\\Old\\Morvik.dll";
    CRegistrationFacts broken = moved;
    broken.ownServerExists = true;
    // With no DLL beside the tool, the command can only name a placeholder path.
    CRegistrationFacts nowhere = Facts(false, false);
    nowhere.dllBeside.clear();

    // Every phrase in says must appear and none in never may. The never lists catch the wrong
    // regsvr32, for example SysWOW64 offered to a 64-bit tool or System32 offered to a 32-bit tool
    // on 64-bit Windows.
    const Case cases[] = {
        {"32-bit Windows",
         Facts(false, false),
         {L"AddIn.MorvikAddIn is not registered", L"  regsvr32 C:\\Morvik\\Morvik.dll", L"0x800401F3"},
         {L"SysWOW64", L"64-bit"}},
        {"32-bit tool on 64-bit Windows",
         Facts(false, true),
         {L"AddIn.MorvikAddIn is not registered", L"  C:\\Windows\\SysWOW64\\regsvr32 C:\\Morvik\\Morvik.dll",
          L"A 32-bit Morvik.dll on 64-bit Windows is registered with the 32-bit regsvr32 in C:\\Windows\\SysWOW64"},
         {L"System32\\regsvr32"}},
        {"64-bit tool",
         Facts(true, true),
         {L"AddIn.MorvikAddIn is not registered", L"  C:\\Windows\\System32\\regsvr32 C:\\Morvik\\Morvik.dll"},
         {L"SysWOW64"}},
        {"registered for 64-bit only",
         only64,
         {L"registered for 64-bit programs only (C:\\Program Files\\Morvik\\x64\\Morvik.dll)",
          L"this morvikhost.exe is 32-bit", L"Use the 64-bit morvikhost.exe",
          L"  C:\\Windows\\SysWOW64\\regsvr32 C:\\Morvik\\Morvik.dll"},
         {L"is not registered"}},
        {"registered for 32-bit only",
         only32,
         {L"registered for 32-bit programs only", L"this morvikhost.exe is 64-bit",
          L"  C:\\Windows\\System32\\regsvr32"},
         {L"is not registered", L"SysWOW64"}},
        {"registered file gone",
         moved,
         {L"is registered as C:\\Old\\Morvik.dll, but it could not be loaded", L"does not exist",
          L"CoCreateInstance failed: 0x8007007E"},
         {L"is not registered"}},
        {"registered file does not load",
         broken,
         {L"could not be loaded", L"Check that it is a 32-bit Morvik.dll"},
         {L"does not exist"}},
        {"no DLL beside the tool",
         nowhere,
         {L"  regsvr32 C:\\path\\to\\Morvik.dll"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The phrases are searched in the joined text, so a phrase may sit on any line. On a
        // failure the message prints the whole text.
        std::wstring all = Joined(ExplainCreateFailure(c.facts));
        for (const std::wstring& s : c.says)
            EXPECT_NE(all.find(s), std::wstring::npos) << "missing: " << ::testing::PrintToString(s)
                                                       << "\n" << ::testing::PrintToString(all);
        for (const std::wstring& s : c.never)
            EXPECT_EQ(all.find(s), std::wstring::npos) << "unexpected: " << ::testing::PrintToString(s);
    }
}

// E_FAIL must be shown as 0x80004005. With no messages from the add-in, "reported nothing"
// appears; with one, it is repeated after "The add-in reported: " with its Cyrillic kept, and the
// "nothing" line is gone.
TEST(ExplainInitFailure, RepeatsWhatTheAddInReported)
{
    std::wstring none = Joined(ExplainInitFailure(E_FAIL, {}));
    EXPECT_NE(none.find(L"Init failed (0x80004005)"), std::wstring::npos);
    EXPECT_NE(none.find(L"reported nothing"), std::wstring::npos);

    std::wstring some = Joined(ExplainInitFailure(E_FAIL, {L"Ошибка выделения памяти (CMorvikReadThread)"}));
    EXPECT_NE(some.find(L"The add-in reported: Ошибка выделения памяти (CMorvikReadThread)"), std::wstring::npos);
    EXPECT_EQ(some.find(L"reported nothing"), std::wstring::npos);
}

// The first pass leaves found false, so the path carries the note that defaults are in effect and
// no serial ports are listed.
TEST(SummaryLines, ShowsFileEntriesAndKeys)
{
    CSettingsFacts f;
    f.path = L"C:\\Till\\Morvik.cfg";
    f.kesto.port = 2010;
    f.kesto.listenAddress = "127.0.0.1";
    std::wstring missing = Joined(SummaryLines(f));
    EXPECT_NE(missing.find(L"Settings file: C:\\Till\\Morvik.cfg (not found: defaults in effect)"), std::wstring::npos);
    EXPECT_NE(missing.find(L"TCP port: 2010\n"), std::wstring::npos);
    EXPECT_NE(missing.find(L"Serial ports: none configured"), std::wstring::npos);
    EXPECT_NE(missing.find(L"KeepGroupSeparator=0 ConnectionProbe=1"), std::wstring::npos);

    // The same facts are reused with the file found and changed keys. The Port warning text in
    // problems must come back prefixed with "Warning: ".
    f.found = true;
    f.kesto.port = 2799;
    f.kesto.keepGroupSeparator = true;
    f.kesto.connectionProbe = false;
    f.kesto.problems = "Settings: Port=70000 is outside 1..65535; using 2010.\n";
    f.serialEntries = {{"Com1", "COM3: baud=9600"}, {"Com5", "COM12:1200,n,8,1"}};
    std::vector<std::wstring> lines = SummaryLines(f);
    std::wstring all = Joined(lines);
    // Once found is set, the first line is the bare path with no suffix.
    EXPECT_EQ(lines[0], L"Settings file: C:\\Till\\Morvik.cfg");
    EXPECT_NE(all.find(L"TCP port: 2799\n"), std::wstring::npos);
    EXPECT_NE(all.find(L"Serial port: Com1 -> COM3: baud=9600\nSerial port: Com5 -> COM12:1200,n,8,1\n"),
              std::wstring::npos);
    EXPECT_NE(all.find(L"KeepGroupSeparator=1 ConnectionProbe=0"), std::wstring::npos);
    EXPECT_NE(all.find(L"Warning: Settings: Port=70000 is outside 1..65535; using 2010.\n"), std::wstring::npos);
    // Encoding is left at its default here, and then the keys line must not name it.
    EXPECT_EQ(all.find(L"Encoding="), std::wstring::npos);

    // The installation's file, and Encoding once it is set.
    f.path = L"C:\\Program Files\\Morvik\\Morvik.cfg";
    // When the file is the installation's, a note is added to the first line. Once the encoding is
    // set to utf-8, the keys line ends with Encoding=utf-8.
    f.installation = true;
    f.kesto.encoding = BarcodeEncoding::Utf8;
    lines = SummaryLines(f);
    all = Joined(lines);
    EXPECT_EQ(lines[0], L"Settings file: C:\\Program Files\\Morvik\\Morvik.cfg (the installation's: none beside this program)");
    EXPECT_NE(all.find(L"KeepGroupSeparator=1 ConnectionProbe=0 ReadAllPorts=0 SessionPorts=0 Encoding=utf-8\n"),
              std::wstring::npos);
}

// Every key is printed as name=value in a fixed order, with booleans as 0 and 1. Encoding is
// printed only when it is set, as in the ansi case.
TEST(SummaryLines, KeysLineShowsEveryKeyAsRead)
{
    struct Case {
        const char* name;
        void (*set)(CKestoSettings&);
        const wchar_t* keys;
    } cases[] = {
        {"defaults", [](CKestoSettings&) {},
         L"Keys: ListenAddress=127.0.0.1 FastDelivery=0 KeepGroupSeparator=0 ConnectionProbe=1 ReadAllPorts=0 "
         L"SessionPorts=0"},
        {"every port on", [](CKestoSettings& k) { k.readAllPorts = true; },
         L"Keys: ListenAddress=127.0.0.1 FastDelivery=0 KeepGroupSeparator=0 ConnectionProbe=1 ReadAllPorts=1 "
         L"SessionPorts=0"},
        {"session ports on", [](CKestoSettings& k) { k.sessionPorts = true; },
         L"Keys: ListenAddress=127.0.0.1 FastDelivery=0 KeepGroupSeparator=0 ConnectionProbe=1 ReadAllPorts=0 "
         L"SessionPorts=1"},
        {"all on, another address, ansi",
         [](CKestoSettings& k) {
             k.listenAddress = "0.0.0.0";
             k.fastDelivery = k.keepGroupSeparator = k.readAllPorts = k.sessionPorts = true;
             k.connectionProbe = false;
             k.encoding = BarcodeEncoding::Ansi;
         },
         L"Keys: ListenAddress=0.0.0.0 FastDelivery=1 KeepGroupSeparator=1 ConnectionProbe=0 ReadAllPorts=1 "
         L"SessionPorts=1 Encoding=ansi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSettingsFacts f;
        f.kesto.listenAddress = "127.0.0.1";
        c.set(f.kesto);
        std::vector<std::wstring> lines = SummaryLines(f);
        std::vector<std::wstring> keys;
        // rfind with position 0 matches only at the start, so this keeps the lines that begin with
        // "Keys: ".
        for (const std::wstring& line : lines)
            if (line.rfind(L"Keys: ", 0) == 0)
                keys.push_back(line);
        // Comparing to a one-element vector also proves there is exactly one keys line.
        EXPECT_EQ(keys, std::vector<std::wstring>{c.keys});
    }
}

// LF or CR LF ends a line and is removed, even when CR and LF arrive in different chunks. An empty
// line is still given out, and an unfinished line waits for more input. A line longer than maxLine
// comes out in pieces: "abcdefg" with 3 gives abc, def, g.
TEST(LineSplitter, HandsOverWholeLinesOnly)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        size_t maxLine;
    } cases[] = {
        {"one CR LF line", {"a b\r\n"}, {"a b"}, 4096},
        {"LF only", {"a\nb\n"}, {"a", "b"}, 4096},
        {"split across chunks", {"ab", "c\r", "\nd"}, {"abc"}, 4096},
        {"CR LF split between chunks", {"x\r", "\n"}, {"x"}, 4096},
        {"empty line kept", {"\r\n\r\n"}, {"", ""}, 4096},
        {"unfinished line waits", {"partial"}, {}, 4096},
        {"overlong line in pieces", {"abcdefg\n"}, {"abc", "def", "g"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new splitter is made for each case, so no unfinished line carries over from the case
        // before.
        CLineSplitter splitter(c.maxLine);
        std::vector<std::string> got;
        for (const std::string& chunk : c.chunks) {
            std::vector<std::string> more = splitter.Feed(chunk.data(), chunk.size());
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, c.lines);
    }
}

}  // namespace
