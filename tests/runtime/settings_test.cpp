// The settings reader over real files beside the test executable, and the module-path rule.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "portserver/SerialEntries.h"
#include "runtime/ConfigFile.h"
#include "runtime/LogFile.h"
#include "runtime/ModulePath.h"
#include "runtime/Settings.h"
#include "tests/runtime/TestFiles.h"
#include "tests/support/LogTexts.h"

namespace {

using testfiles::BesideExe;

// Fixture for the settings file beside the executable. Each test starts and ends with the file
// deleted, so one test's file never feeds the next, and Write replaces it with the exact bytes
// given.
class Settings : public ::testing::Test {
protected:
    void SetUp() override { ::DeleteFileA(m_path.c_str()); }
    void TearDown() override { ::DeleteFileA(m_path.c_str()); }
    // A fatal assertion inside this helper returns only from Write. The calling test goes on, but
    // the failure is still recorded.
    void Write(const std::string& text) { ASSERT_TRUE(testfiles::WriteBytes(m_path, text)); }

    // The full path that "Morvik.cfg" must resolve to; most tests write here and then read back
    // through CConfigFile.
    std::string m_path = BesideExe("Morvik.cfg");
};

TEST_F(Settings, FileLiesBesideTheExecutable)
{
    CConfigFile cfg("Morvik.cfg");
    EXPECT_EQ(std::string(cfg.GetPath()), m_path);
}

TEST_F(Settings, MissingFileReadsAsNoKeys)
{
    CConfigFile cfg("Morvik.cfg");
    // The -7 sentinel shows that ReadInt overwrites the value. A missing file still returns true
    // and yields 0, not the untouched number.
    int32_t port = -7;
    EXPECT_TRUE(cfg.ReadInt(port, "Kesto", "Port"));
    EXPECT_EQ(port, 0);  // the caller takes 2010
    char buffer[260];
    // Filling with 'x' proves that a failed ReadString writes an empty string instead of leaving
    // the old bytes in place.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(cfg.ReadString(buffer, sizeof buffer, "Com1", "SerialPortSettings"));
    EXPECT_STREQ(buffer, "");
}

TEST_F(Settings, PortValues)
{
    // Each case pairs a whole file body with the number ReadInt must give. A missing key, a
    // missing section, an empty value and a non-numeric value all read as 0, while the call itself
    // still succeeds.
    struct Case {
        const char* file;
        int32_t expected;
    } cases[] = {
        {"[Kesto]\r\nPort=4321\r\n", 4321},
        {"[Kesto]\r\nPort=0\r\n", 0},
        {"[Kesto]\r\nPort=\r\n", 0},
        {"[Kesto]\r\nOther=5\r\n", 0},
        {"[Other]\r\nPort=5\r\n", 0},
        {"[Kesto]\r\nPort=abc\r\n", 0},
        {"[KESTO]\r\nport=2345\r\n", 2345},  // names without regard to case
        {"[Kesto]\nPort=3456\n", 3456},      // bare LF line ends
    };
    // The file is rewritten and a fresh reader is built for each case, so no case can see the
    // previous case's contents.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Write(c.file);
        CConfigFile cfg("Morvik.cfg");
        int32_t port = -7;
        EXPECT_TRUE(cfg.ReadInt(port, "Kesto", "Port"));
        EXPECT_EQ(port, c.expected);
    }
}

TEST_F(Settings, PortWithTrailingGarbageGivesThePlatformsReading)
{
    Write("[Kesto]\r\nPort=12abc\r\n");
    CConfigFile cfg("Morvik.cfg");
    int32_t port = -7;
    EXPECT_TRUE(cfg.ReadInt(port, "Kesto", "Port"));
    // The expectation is tied to GetPrivateProfileIntA on the same file, so the reader must agree
    // with the platform's parsing rather than reject "12abc".
    EXPECT_EQ(port, static_cast<int32_t>(::GetPrivateProfileIntA("Kesto", "Port", 0, m_path.c_str())));
    EXPECT_EQ(port, 12);  // the profile functions read the leading digits
}

TEST_F(Settings, EmptyValueIsSkippedAndTextIsRead)
{
    // Com3 has the key with an empty value and Com5 has a real one. An empty value counts as not
    // found and still clears the buffer.
    Write("[Com3]\r\nSerialPortSettings=\r\n[Com5]\r\nSerialPortSettings=COM5: baud=9600 parity=N data=8 stop=1\r\n");
    CConfigFile cfg("Morvik.cfg");
    char buffer[260];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(cfg.ReadString(buffer, sizeof buffer, "Com3", "SerialPortSettings"));
    EXPECT_STREQ(buffer, "");
    // A missing section and a missing key both return false.
    EXPECT_FALSE(cfg.ReadString(buffer, sizeof buffer, "Com4", "SerialPortSettings"));
    EXPECT_FALSE(cfg.ReadString(buffer, sizeof buffer, "Com5", "Other"));
    EXPECT_TRUE(cfg.ReadString(buffer, sizeof buffer, "Com5", "SerialPortSettings"));
    EXPECT_STREQ(buffer, "COM5: baud=9600 parity=N data=8 stop=1");
    // ReadEntry with KindString and lower-case names returns the same text as ReadString, so
    // section and key lookup ignore case.
    EXPECT_TRUE(cfg.ReadEntry(buffer, sizeof buffer, "com5", "serialportsettings", CConfigFile::KindString));
    EXPECT_STREQ(buffer, "COM5: baud=9600 parity=N data=8 stop=1");
}

// The port server and morvikhost's summary take the ComN entries from the one reader.
TEST_F(Settings, SerialEntriesComeInSectionOrderWithEmptyAndUnknownSectionsSkipped)
{
    // The 300 extra bytes push the value past 260. The Com9 entry must come back cut to 259
    // characters plus the terminator.
    const std::string longValue = "COM9: baud=9600" + std::string(300, 'x');
    // Sections are out of numeric order and include an empty value (Com3), a missing key (Com4),
    // Com0, Com17 and a lower-case com9.
    Write("[Com16]\r\nSerialPortSettings=COM16: baud=1200\r\n"
          "[Com2]\r\nSerialPortSettings=VID_ABCD&PID_1234: baud=9600\r\n"
          "[Com3]\r\nSerialPortSettings=\r\n"
          "[Com4]\r\nOther=COM4\r\n"
          "[Com0]\r\nSerialPortSettings=COM10\r\n"
          "[Com17]\r\nSerialPortSettings=COM17\r\n"
          "[com9]\r\nSerialPortSettings=" + longValue + "\r\n");
    // Only Com2, Com9 and Com16 survive, listed by number rather than file order. The name comes
    // back as "Com9" although the file says "com9", and Com0 and Com17 are left out.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Com2", "VID_ABCD&PID_1234: baud=9600"},
        {"Com9", longValue.substr(0, 259)},
        {"Com16", "COM16: baud=1200"},
    };
    CConfigFile cfg("Morvik.cfg");
    // Both the default reader and the one given an explicit CConfigFile must produce this
    // identical list.
    for (const std::vector<SerialEntry>& read : {ReadSerialEntries(), ReadSerialEntriesFrom(cfg)}) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const SerialEntry& entry : read)
            got.emplace_back(entry.section, entry.settings);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(Settings, LongValueIsCutToTheBufferWithoutOverrun)
{
    std::string value;
    // A repeating a..z pattern makes any shifted or lost byte in the cut value show up in the
    // comparison.
    for (int i = 0; i < 300; ++i)
        value += static_cast<char>('a' + i % 26);
    Write("[Com1]\r\nSerialPortSettings=" + value + "\r\n");
    CConfigFile cfg("Morvik.cfg");
    // Four guard bytes sit past the 260 passed as size; they must stay '#' to prove nothing is
    // written beyond the stated size.
    char buffer[260 + 4];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_TRUE(cfg.ReadString(buffer, 260, "Com1", "SerialPortSettings"));
    EXPECT_EQ(std::string(buffer), value.substr(0, 259));
    EXPECT_EQ(std::string(buffer + 260, 4), "####");
}

TEST_F(Settings, TinyBuffers)
{
    Write("[Com1]\r\nSerialPortSettings=COM1\r\n");
    CConfigFile cfg("Morvik.cfg");
    // Sizes 0, 1 and 2 are tried in turn on the same bytes, so each step also shows what the
    // previous one left.
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_FALSE(cfg.ReadString(buffer, 0, "Com1", "SerialPortSettings"));
    EXPECT_EQ(buffer[0], '#');  // nothing written into a buffer of no size
    // Size 1 has room only for the terminator. It is written, the call reports false because no
    // text fits, and buffer[1] stays '#'.
    EXPECT_FALSE(cfg.ReadString(buffer, 1, "Com1", "SerialPortSettings"));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    // Size 2 holds one character, the "C" of "COM1", and returns true because some text was read.
    EXPECT_TRUE(cfg.ReadString(buffer, 2, "Com1", "SerialPortSettings"));
    EXPECT_STREQ(buffer, "C");
    EXPECT_EQ(buffer[2], '#');
}

TEST_F(Settings, GarbageLinesAndBinaryBytesDoNotHideValidKeys)
{
    // The junk holds lines without '=', an unclosed section header, a key-less line, a 5000-byte
    // line and binary bytes. It is repeated after each real section.
    std::string junk = "\x01\x02\xFF\xFE garbage without equals\r\n[unclosed section\r\n=no key\r\n";
    junk += std::string(5000, 'z') + "\r\n";
    // The explicit length 11 keeps the embedded NUL bytes in the string instead of stopping at the
    // first one.
    junk += std::string("bin\x00\x7F\x80\x90=\x00\x01", 11) + "\r\n";
    Write("[Kesto]\r\nPort=4321\r\n" + junk +
          "[Com2]\r\nSerialPortSettings=COM2: baud=1200\r\n" + junk);
    CConfigFile cfg("Morvik.cfg");
    int32_t port = 0;
    EXPECT_TRUE(cfg.ReadInt(port, "Kesto", "Port"));
    EXPECT_EQ(port, 4321);
    char buffer[260];
    EXPECT_TRUE(cfg.ReadString(buffer, sizeof buffer, "Com2", "SerialPortSettings"));
    EXPECT_STREQ(buffer, "COM2: baud=1200");
    // The junk must not conjure up a Com1 section either.
    EXPECT_FALSE(cfg.ReadString(buffer, sizeof buffer, "Com1", "SerialPortSettings"));
}

TEST_F(Settings, BinaryFileReadsWithoutCrash)
{
    std::string bytes;
    // The odd multiplier 131 cycles through every byte value, giving 4096 bytes with no meaningful
    // structure.
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    Write(bytes);
    CConfigFile cfg("Morvik.cfg");
    int32_t port = -7;
    EXPECT_TRUE(cfg.ReadInt(port, "Kesto", "Port"));
    EXPECT_EQ(port, 0);
    char buffer[260 + 1];
    // A guard byte sits just past the stated size. ReadString's result is not checked here, only
    // that it stays in bounds and terminates.
    buffer[260] = '#';
    cfg.ReadString(buffer, 260, "Com1", "SerialPortSettings");
    EXPECT_EQ(buffer[260], '#');
    EXPECT_LT(std::strlen(buffer), 260u);
}

// The rule applied to a given executable path.
std::string Rule(const char* exe, const char* name, size_t size = 512)
{
    // The buffer is the rule's size plus 8 '#' guard bytes. The first size bytes are zeroed and
    // the path is copied in; a path of size bytes or more fills the buffer with no terminator.
    std::string buffer(size + 8, '#');
    std::memset(&buffer[0], 0, size);
    std::memcpy(&buffer[0], exe, std::min(std::strlen(exe), size));
    ApplyModulePathRule(&buffer[0], size, name);
    // Any change to the guard bytes means ApplyModulePathRule wrote past size.
    EXPECT_EQ(buffer.substr(size), std::string(8, '#')) << "overrun";
    return std::string(buffer.c_str());
}

TEST(ModulePathRule, Cases)
{
    // With a name, everything after the last backslash is replaced by it. Without one, everything
    // after the last dot becomes "cfg". A full buffer is first cut to size-1: at size 5, "C:\A\"
    // becomes "C:\A", its last backslash is at index 2, and one name character fits, giving
    // "C:\M".
    struct Case {
        const char* exe;
        const char* name;
        size_t size;
        const char* expected;
    } cases[] = {
        {"C:\\App\\host.exe", "Morvik.cfg", 512, "C:\\App\\Morvik.cfg"},
        {"C:\\App\\host.exe", nullptr, 512, "C:\\App\\host.cfg"},
        {"C:\\App\\host.exe", "Morvik.log", 1024, "C:\\App\\Morvik.log"},
        {"host.exe", "Morvik.cfg", 512, "host.exeMorvik.cfg"},   // no backslash: appended
        {"C:\\App\\host", nullptr, 512, "C:\\App\\host.cfg"},     // no dot: appended
        {"C:\\My.App\\host", nullptr, 512, "C:\\My.cfg"},         // the last dot, wherever it is
        {"C:\\", "Morvik.cfg", 512, "C:\\Morvik.cfg"},
        {"", "Morvik.cfg", 512, "Morvik.cfg"},
        {"", nullptr, 512, ".cfg"},
        // Tiny buffers: cut, terminated, nothing written past the end.
        {"C:\\A\\h.exe", "Morvik.cfg", 8, "C:\\A\\Mo"},
        {"C:\\A\\h.exe", nullptr, 9, "C:\\A\\h.c"},
        {"C:\\A\\h.exe", "Morvik.cfg", 1, ""},
        {"C:\\A\\host.exe", "Morvik.cfg", 5, "C:\\M"},
    };
    // The trace names the path, the name and the size, so a failing row can be told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exe) + " / " + (c.name ? c.name : "(none)") + " / " + std::to_string(c.size));
        EXPECT_EQ(Rule(c.exe, c.name, c.size), c.expected);
    }
}

TEST(ModulePathRule, PathFillingTheWholeBufferWithoutTerminator)
{
    // An old platform path query fills the buffer without a terminator when the path is longer.
    const size_t size = 16;
    // Sixteen 'p' bytes with a backslash at index 3 and no terminator. The rule must treat the
    // last byte as lost and still find "ppp\", giving 14 characters that fit.
    char buffer[size + 4];
    std::memset(buffer, 'p', size);
    buffer[3] = '\\';
    std::memset(buffer + size, '#', 4);
    ApplyModulePathRule(buffer, size, "Morvik.cfg");
    EXPECT_EQ(std::string(buffer), "ppp\\Morvik.cfg");
    EXPECT_EQ(std::string(buffer + size, 4), "####");

    std::memset(buffer, 'p', size);
    // With the backslash gone and no name, there is no dot either. The appended ".cfg" is cut so
    // the string ends at 15 characters, still terminated.
    ApplyModulePathRule(buffer, size, nullptr);
    EXPECT_EQ(std::strlen(buffer), size - 1);
    EXPECT_EQ(std::string(buffer + size, 4), "####");
}

TEST(ModulePathRule, SizeZeroTouchesNothing)
{
    char buffer[2] = {'#', '#'};
    ApplyModulePathRule(buffer, 0, "Morvik.cfg");
    EXPECT_EQ(buffer[0], '#');
}

TEST(ModulePath, BuiltFromTheRunningExecutable)
{
    char buffer[512];
    // This uses the real running executable. With a name the result must equal BesideExe; without
    // one, the path with its extension swapped for ".cfg".
    BuildModulePath(buffer, sizeof buffer, "Morvik.cfg");
    EXPECT_EQ(std::string(buffer), BesideExe("Morvik.cfg"));
    BuildModulePath(buffer, sizeof buffer, nullptr);
    std::string exe = testfiles::ExePath();
    EXPECT_EQ(std::string(buffer), exe.substr(0, exe.rfind('.')) + ".cfg");
}

TEST(ModulePath, ExecutablePathLongerThanTheBufferIsCut)
{
    // For each small size the result must end before size, and the rest of the 32-byte buffer must
    // stay '#'.
    for (size_t size : {1u, 4u, 12u, 20u}) {
        SCOPED_TRACE(size);
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        BuildModulePath(buffer, size, "Morvik.cfg");
        EXPECT_LT(std::strlen(buffer), size);
        for (size_t i = size; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], '#') << "overrun at " << i;
    }
}

}  // namespace

namespace {

TEST_F(Settings, KestoKeysWithTheirDefaultsAndRanges)
{
    struct Case {
        const char* file;
        int32_t port;
        const char* listen;
        bool fast, keepGs, probe;
        bool problem;
    } cases[] = {
        {"", 2010, "127.0.0.1", false, false, true, false},
        {"[Kesto]\r\nPort=0\r\n", 2010, "127.0.0.1", false, false, true, false},
        {"[Kesto]\r\nPort=4321\r\n", 4321, "127.0.0.1", false, false, true, false},
        {"[Kesto]\r\nPort=65535\r\n", 65535, "127.0.0.1", false, false, true, false},
        {"[Kesto]\r\nPort=65536\r\n", 2010, "127.0.0.1", false, false, true, true},
        {"[Kesto]\r\nPort=-5\r\n", 2010, "127.0.0.1", false, false, true, true},
        {"[Kesto]\r\nListenAddress=0.0.0.0\r\n", 2010, "0.0.0.0", false, false, true, false},
        {"[Kesto]\r\nListenAddress= 10.1.2.3 \r\n", 2010, "10.1.2.3", false, false, true, false},
        {"[Kesto]\r\nListenAddress=localhost\r\n", 2010, "127.0.0.1", false, false, true, true},
        {"[Kesto]\r\nListenAddress=1.2.3.256\r\n", 2010, "127.0.0.1", false, false, true, true},
        {"[Kesto]\r\nFastDelivery=1\r\nKeepGroupSeparator=1\r\nConnectionProbe=0\r\n", 2010, "127.0.0.1",
         true, true, false, false},
        {"[Kesto]\r\nFastDelivery=0\r\nKeepGroupSeparator=0\r\nConnectionProbe=1\r\n", 2010, "127.0.0.1",
         false, false, true, false},
        {"[Kesto]\r\nFastDelivery=yes\r\nConnectionProbe=2\r\n", 2010, "127.0.0.1", false, false, true, true},
        {"[Other]\r\nFastDelivery=1\r\n", 2010, "127.0.0.1", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Write(c.file);
        // With no argument the settings come from the file beside the executable that Write just
        // replaced.
        CKestoSettings s = ReadKestoSettings();
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.listenAddress, c.listen);
        EXPECT_EQ(s.fastDelivery, c.fast);
        EXPECT_EQ(s.keepGroupSeparator, c.keepGs);
        EXPECT_EQ(s.connectionProbe, c.probe);
        EXPECT_EQ(!s.problems.empty(), c.problem) << s.problems;
    }
}

// Switches that only a 1 turns on; anything but 0 or 1 is a problem for the log.
TEST_F(Settings, ReadAllPortsAndSessionPortsAreOffUnlessSetToOne)
{
    struct Case {
        // Spaces around "=" and around the value are accepted; only exactly 1 turns the switch on.
        const char* body;  // after "[Kesto]\r\n<key>"
        bool on;
        bool problem;
    };
    const Case cases[] = {{"=1", true, false}, {" = 1 ", true, false}, {"= 1", true, false},
                          {"=0", false, false}, {"=all", false, true}, {"=2", false, true}, {"=yes", false, true}};
    struct Key {
        const char* name;
        // A pointer to member lets one loop check both ReadAllPorts and SessionPorts.
        bool CKestoSettings::*member;
    };
    for (const Key& key : {Key{"ReadAllPorts", &CKestoSettings::readAllPorts},
                           Key{"SessionPorts", &CKestoSettings::sessionPorts}}) {
        const std::string name = key.name;
        // Two extra files must read as off without a problem: an empty file, and the key set to 1
        // under [Com1] instead of [Kesto].
        std::vector<std::pair<std::string, Case>> files{{"", {"", false, false}},
                                                        {"[Com1]\r\n" + name + "=1\r\n", {"", false, false}}};
        for (const Case& c : cases)
            files.push_back({"[Kesto]\r\n" + name + c.body + "\r\n", c});
        for (const auto& [file, c] : files) {
            SCOPED_TRACE(file);
            Write(file.c_str());
            CKestoSettings s = ReadKestoSettings();
            EXPECT_EQ(s.*key.member, c.on);
            EXPECT_EQ(!s.problems.empty(), c.problem) << s.problems;
        }
    }
}

// Beside the program first; only without that file the installation's, beside the DLL or
// else in the folder above it.
TEST_F(Settings, TheProgramsFileComesFirstThenTheInstallations)
{
    // The DLL path need not exist. It only fixes where the installation files are looked for: its
    // x86 folder, then the folder above.
    const std::string top = BesideExe("inst");
    const std::string dll = top + "\\x86\\Morvik.dll";
    const std::string besideDll = top + "\\x86\\Morvik.cfg";
    const std::string above = top + "\\Morvik.cfg";
    ::CreateDirectoryA(top.c_str(), nullptr);
    ::CreateDirectoryA((top + "\\x86").c_str(), nullptr);
    struct Case {
        bool program, beside, above;
        const std::string* expected;  // null: the program's path, not found
        CConfigFile::Origin origin;
    } cases[] = {
        {true, true, true, &m_path, CConfigFile::Origin::Program},
        {true, false, false, &m_path, CConfigFile::Origin::Program},
        {false, true, true, &besideDll, CConfigFile::Origin::Installation},
        {false, false, true, &above, CConfigFile::Origin::Installation},
        {false, false, false, &m_path, CConfigFile::Origin::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << c.beside << c.above);
        // Each case sets which of the three files exist; absent ones are deleted so an earlier
        // case leaves nothing behind.
        const std::pair<bool, const std::string*> files[] = {{c.program, &m_path}, {c.beside, &besideDll}, {c.above, &above}};
        for (const auto& [present, path] : files) {
            // Each file's port tells which one was read.
            if (present) {
                // The port is the file's own path length. The path above is m_path plus 5
                // characters ("\inst") and the one beside the DLL is m_path plus 9, so each port
                // is distinct.
                ASSERT_TRUE(testfiles::WriteBytes(*path, "[Kesto]\r\nPort=" + std::to_string(path->size()) + "\r\n"));
            } else {
                ::DeleteFileA(path->c_str());
            }
        }
        CConfigFile file("Morvik.cfg", dll.c_str());
        EXPECT_EQ(std::string(file.GetPath()), *c.expected);
        EXPECT_EQ(file.GetOrigin(), c.origin);
        if (c.origin != CConfigFile::Origin::NotFound) {
            // When nothing is found there is no file to read, so the port is checked only for the
            // two found origins.
            EXPECT_EQ(ReadKestoSettings(file).port, static_cast<int32_t>(c.expected->size()));
        }
    }

    // The log names the installation's file once, and the change back to the program's.
    const std::string logPath = BesideExe("settings-origin.log");
    ::DeleteFileA(logPath.c_str());
    CLogFile log(nullptr, 0);
    log.SetPath(logPath.c_str(), 0);
    ::DeleteFileA(m_path.c_str());
    // The program's file is removed and only the beside-DLL file is present for three reads. Then
    // the program's file is written back for three more.
    ASSERT_TRUE(testfiles::WriteBytes(besideDll, "[Kesto]\r\n"));
    for (int i = 0; i < 3; ++i) {
        CConfigFile file("Morvik.cfg", dll.c_str());
        ReadKestoSettings(file, &log);
    }
    ASSERT_TRUE(testfiles::WriteBytes(m_path, "[Kesto]\r\n"));
    for (int i = 0; i < 3; ++i) {
        CConfigFile file("Morvik.cfg", dll.c_str());
        ReadKestoSettings(file, &log);
    }
    std::string bytes;
    testfiles::ReadBytes(logPath, bytes);
    // Six reads log just two lines: one when the installation's file is first used, and one when
    // the program's comes back. Repeats of the same origin add nothing.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2) << bytes;
    EXPECT_NE(bytes.find(" Settings: no Morvik.cfg beside the program; reading " + besideDll + ".\r\n"),
              std::string::npos) << bytes;
    EXPECT_NE(bytes.find(" Settings: reading " + m_path + ".\r\n"), std::string::npos) << bytes;
    ::DeleteFileA(logPath.c_str());

    ::DeleteFileA(besideDll.c_str());
    ::DeleteFileA(above.c_str());
    ::RemoveDirectoryA((top + "\\x86").c_str());
    ::RemoveDirectoryA(top.c_str());
}

TEST(ModulePath, InstallationFilePaths)
{
    using Paths = std::vector<std::string>;
    // A DLL below a folder yields its own folder and then the parent; one at a drive root yields
    // only the root. A bare name or an empty path yields none.
    EXPECT_EQ(InstallationFilePaths("C:\\Program Files\\Morvik\\x64\\Morvik.dll", "Morvik.cfg"),
              (Paths{"C:\\Program Files\\Morvik\\x64\\Morvik.cfg", "C:\\Program Files\\Morvik\\Morvik.cfg"}));
    EXPECT_EQ(InstallationFilePaths("C:\\Morvik.dll", "Morvik.cfg"), (Paths{"C:\\Morvik.cfg"}));
    EXPECT_EQ(InstallationFilePaths("Morvik.dll", "Morvik.cfg"), Paths{});
    EXPECT_EQ(InstallationFilePaths("", "Morvik.cfg"), Paths{});
    // Linked into the program itself there is no installation of a DLL to look at.
    EXPECT_EQ(ThisDllPath(), "");
}

TEST_F(Settings, EncodingValues)
{
    // An empty or missing value gives Legacy silently. "ansi" and "utf-8" match in any case with
    // spaces trimmed, while "utf8" or a number gives Legacy with a problem. Another section is
    // ignored.
    struct Case {
        const char* file;
        BarcodeEncoding encoding;
        bool problem;
    } cases[] = {
        {"", BarcodeEncoding::Legacy, false},
        {"[Kesto]\r\nEncoding=\r\n", BarcodeEncoding::Legacy, false},
        {"[Kesto]\r\nEncoding=ansi\r\n", BarcodeEncoding::Ansi, false},
        {"[Kesto]\r\nEncoding= ANSI \r\n", BarcodeEncoding::Ansi, false},
        {"[Kesto]\r\nEncoding=utf-8\r\n", BarcodeEncoding::Utf8, false},
        {"[Kesto]\r\nencoding=UTF-8\r\n", BarcodeEncoding::Utf8, false},
        {"[Kesto]\r\nEncoding=utf8\r\n", BarcodeEncoding::Legacy, true},
        {"[Kesto]\r\nEncoding=1251\r\n", BarcodeEncoding::Legacy, true},
        {"[Other]\r\nEncoding=utf-8\r\n", BarcodeEncoding::Legacy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Write(c.file);
        CKestoSettings s = ReadKestoSettings();
        EXPECT_EQ(s.encoding, c.encoding);
        EXPECT_EQ(!s.problems.empty(), c.problem) << s.problems;
    }
}

TEST_F(Settings, AProblemReachesTheLogOnceUntilTheFileChanges)
{
    std::string logPath = BesideExe("settings-problems.log");
    ::DeleteFileA(logPath.c_str());
    CLogFile log(nullptr, 0);
    log.SetPath(logPath.c_str(), 0);
    // The texts README.md shows an administrator.
    const std::string port = "Settings: Port=70000 is outside 1..65535; using 2010.";
    const std::string address = "Settings: ListenAddress=shop-pc is not an IPv4 address; listening on 127.0.0.1.";
    // Five reads of the same Port=70000 file log the port problem once.
    Write("[Kesto]\r\nPort=70000\r\n");
    for (int i = 0; i < 5; ++i)
        ReadKestoSettings(&log);
    EXPECT_EQ(testlog::FileTexts(logPath), (std::vector<std::string>{port}));
    // After the file changes, both problems are logged once more, the unchanged port one included,
    // giving port, port, address.
    Write("[Kesto]\r\nPort=70000\r\nListenAddress=shop-pc\r\n");
    ReadKestoSettings(&log);
    ReadKestoSettings(&log);
    EXPECT_EQ(testlog::FileTexts(logPath), (std::vector<std::string>{port, port, address}));
    ::DeleteFileA(logPath.c_str());
}

TEST(ParseIPv4, AcceptsOnlyFourDecimalParts)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001}, {"0.0.0.0", true, 0},       {"255.255.255.255", true, 0xFFFFFFFF},
        {"256.0.0.1", false, 0},         {"1.2.3", false, 0},        {"1.2.3.4.5", false, 0},
        {"1..3.4", false, 0},            {"", false, 0},             {"a.b.c.d", false, 0},
        {"1.2.3.4 ", false, 0},          {"0001.2.3.4", false, 0},   {"-1.2.3.4", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 0;
        EXPECT_EQ(::Settings::ParseIPv4(c.text, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    // A null text is rejected; the output pointer may be left out.
    EXPECT_FALSE(::Settings::ParseIPv4(nullptr));
}

}  // namespace
