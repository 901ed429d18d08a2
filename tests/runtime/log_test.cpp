// The log line format as a pure function, and the log file over real files beside the test
// executable: creation, rotation, failures and concurrent writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "runtime/Handle.h"
#include "runtime/LogFile.h"
#include "tests/runtime/TestFiles.h"
#include "tests/support/Prompt.h"

namespace {

using testfiles::BesideExe;

// Milliseconds are set to 999 so the cases show they never reach the line: 00:00:00.999 must still
// print as 00:00:00, and a formatter that rounded would show the next second.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = 999;
    return t;
}

// Each case checks the whole line and that the returned count equals its length: day/month/year
// order, a year of 5 padded to 0005, an empty text still followed by the space and CRLF, and
// percent signs copied as plain characters.
TEST(FormatLogLine, Fields)
{
    struct Case {
        SYSTEMTIME time;
        const char* text;
        const char* expected;
    } cases[] = {
        {Time(2027, 1, 1, 0, 0, 0), "text", "01/01/2027 00:00:00 text\r\n"},
        {Time(1999, 12, 31, 23, 59, 59), "Сейчас сервер будет остановлен.",
         "31/12/1999 23:59:59 Сейчас сервер будет остановлен.\r\n"},
        {Time(5, 2, 9, 7, 8, 6), "", "09/02/0005 07:08:06 \r\n"},
        // The text is data, never a format.
        {Time(2027, 1, 1, 0, 0, 0), "100% %s %n %d", "01/01/2027 00:00:00 100% %s %n %d\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        char line[2048];
        size_t n = FormatLogLine(line, sizeof line, c.time, c.text);
        EXPECT_EQ(std::string(line), c.expected);
        EXPECT_EQ(n, std::strlen(c.expected));
    }
}

TEST(FormatLogLine, RussianTextStaysWindows1251)
{
    char line[2048];
    FormatLogLine(line, sizeof line, Time(2027, 1, 1, 0, 0, 0), "Сейчас");
    // The expected value holds the escaped bytes, one per letter of the six-letter word, so any
    // change in how the source text reaches the file fails here.
    EXPECT_EQ(std::string(line), "01/01/2027 00:00:00 \xD1\xE5\xE9\xF7\xE0\xF1\r\n");
}

TEST(FormatLogLine, LongLinesAreCutAt2047Characters)
{
    // The prefix is 20 characters. With a 2048-byte buffer a line holds at most 2047 characters
    // plus the terminator: a text of 2025 gives 20 + 2025 + 2 = 2047 exactly, while a text of 2026
    // fills 2046 and keeps only the CR.
    const size_t prefix = std::strlen("01/01/2027 00:00:00 ");
    struct Case {
        size_t textLength;
        size_t lineLength;
        const char* ending;
    } cases[] = {
        {2047 - prefix - 2, 2047, "x\r\n"},  // fits with its line end
        {2047 - prefix - 1, 2047, "xx\r"},   // the line end is cut
        {100000, 2047, "xxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textLength);
        std::string text(c.textLength, 'x');
        // The vector is 16 bytes longer than the size passed and prefilled with '#', so the last
        // check catches any byte written beyond that size.
        std::vector<char> line(2048 + 16, '#');
        size_t n = FormatLogLine(line.data(), 2048, Time(2027, 1, 1, 0, 0, 0), text.c_str());
        EXPECT_EQ(n, c.lineLength);
        EXPECT_EQ(std::strlen(line.data()), c.lineLength);
        EXPECT_EQ(std::string(line.data() + c.lineLength - 3, 3), c.ending);
        EXPECT_EQ(std::string(line.data() + 2048, 16), std::string(16, '#'));
    }
}

TEST(FormatLogLine, TinyBuffers)
{
    char line[4] = {'#', '#', '#', '#'};
    // A size of 0 writes nothing, not even a terminator. A size of 3 leaves room for two
    // characters and the terminator, so only the day "01" comes back, with count 2 and line[3]
    // untouched.
    EXPECT_EQ(FormatLogLine(line, 0, Time(2027, 1, 1, 0, 0, 0), "t"), 0u);
    EXPECT_EQ(line[0], '#');
    EXPECT_EQ(FormatLogLine(line, 3, Time(2027, 1, 1, 0, 0, 0), "t"), 2u);
    EXPECT_STREQ(line, "01");
    EXPECT_EQ(line[3], '#');
}

TEST(LogFileSetup, LimitAndPath)
{
    struct Case {
        uint32_t kib;
        uint32_t bytes;
    } cases[] = {{0, 65536}, {10, 10240}, {64, 65536}, {1, 1024}};
    for (const Case& c : cases) {
        CLogFile log("Morvik.log", c.kib);
        EXPECT_EQ(log.GetLimit(), c.bytes) << c.kib;
        EXPECT_EQ(std::string(log.GetPath()), BesideExe("Morvik.log"));
    }
    // SetFile replaces both the name and the limit, and 0 again gives the default.
    CLogFile log("a.log", 1);
    EXPECT_TRUE(log.SetFile("b.log", 0));
    EXPECT_EQ(log.GetLimit(), 65536u);
    EXPECT_EQ(std::string(log.GetPath()), BesideExe("b.log"));
}

// No add-in object exists in this program: the log is Morvik.log all the same.
TEST(LogFileSetup, ProcessLogIsMorvikLogFromTheStartWithTheDefaultLimit)
{
    EXPECT_EQ(std::string(ProcessLog().GetPath()), BesideExe("Morvik.log"));
    EXPECT_EQ(ProcessLog().GetLimit(), 65536u);
    // Both calls must return the same object.
    EXPECT_EQ(&ProcessLog(), &ProcessLog());
}

// Checks "dd/mm/yyyy hh:mm:ss <text>\r\n" for each line of a file, returns the texts.
std::vector<std::string> LineTexts(const std::string& bytes)
{
    std::vector<std::string> texts;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without its end: " << bytes.substr(at);
            break;
        }
        std::string line = bytes.substr(at, end - at);
        EXPECT_THAT(line, ::testing::MatchesRegex("\\d\\d/\\d\\d/\\d\\d\\d\\d \\d\\d:\\d\\d:\\d\\d .*"));
        // The 20-character prefix is dropped. A shorter line, which the regex check has already
        // failed, yields an empty text rather than throwing.
        texts.push_back(line.size() >= 20 ? line.substr(20) : std::string());
        at = end + 2;
    }
    return texts;
}

// Cleans test.log and its backup before and after every test. RemoveDirectoryA covers the tests
// that put a directory under either name.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    void Clean()
    {
        ::DeleteFileA(m_path.c_str());
        ::DeleteFileA(m_bak.c_str());
        ::RemoveDirectoryA(m_bak.c_str());
    }
    std::string Read(const std::string& path)
    {
        std::string bytes;
        EXPECT_TRUE(testfiles::ReadBytes(path, bytes)) << path;
        return bytes;
    }
    // Cycles through 23 capital letters, never CR or LF, so the size is exact and the old content
    // can never parse as a log line.
    static std::string Filler(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>('A' + i % 23);
        return s;
    }

    std::string m_path = BesideExe("test.log");
    std::string m_bak = m_path + ".bak";
};

TEST_F(LogFile, MissingFileIsCreatedWithOneLine)
{
    CLogFile log("test.log", 0);
    EXPECT_TRUE(log.WriteLine("hello"));
    std::vector<std::string> texts = LineTexts(Read(m_path));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "hello");
    EXPECT_TRUE(log.WriteLine("Сейчас сервер будет остановлен."));
    texts = LineTexts(Read(m_path));
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "\xD1\xE5\xE9\xF7\xE0\xF1 \xF1\xE5\xF0\xE2\xE5\xF0 \xE1\xF3\xE4\xE5\xF2 "
                        "\xEE\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED.");
    // Below the limit no rotation happens, so no backup appears.
    EXPECT_FALSE(testfiles::Exists(m_bak));
}

TEST_F(LogFile, RotationAtTheLimit)
{
    struct Case {
        size_t existing;
        bool rotates;
    } cases[] = {{1023, false}, {1024, true}, {1500, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        // Every case reuses the same two paths, so each one starts from nothing.
        Clean();
        std::string before = Filler(c.existing);
        ASSERT_TRUE(testfiles::WriteBytes(m_path, before));
        ASSERT_TRUE(testfiles::WriteBytes(m_bak, "an older backup"));
        CLogFile log("test.log", 1);
        EXPECT_TRUE(log.WriteLine("next"));
        std::string now = Read(m_path);
        if (c.rotates) {
            EXPECT_EQ(Read(m_bak), before);
            std::vector<std::string> texts = LineTexts(now);
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], "next");
        } else {
            EXPECT_EQ(Read(m_bak), "an older backup");
            ASSERT_GT(now.size(), before.size());
            EXPECT_EQ(now.substr(0, before.size()), before);
            EXPECT_EQ(LineTexts(now.substr(before.size())), std::vector<std::string>{"next"});
        }
    }
}

TEST_F(LogFile, FileThatCannotBeOpenedGivesFalse)
{
    CLogFile log("no such directory\\test.log", 0);
    EXPECT_FALSE(log.WriteLine("lost"));
    // Opening fails with false, and the missing directory is not created on the way.
    EXPECT_FALSE(testfiles::Exists(BesideExe("no such directory")));
    // A directory in the log's place cannot be opened as a file either.
    ASSERT_TRUE(::CreateDirectoryA(m_path.c_str(), nullptr));
    CLogFile onDir("test.log", 0);
    EXPECT_FALSE(onDir.WriteLine("lost"));
    ::RemoveDirectoryA(m_path.c_str());
}

// When the log cannot be moved to its backup, the line goes to the oversized file: once, at
// once, and the next line after the obstacle is gone rotates as usual.
TEST_F(LogFile, RotationThatCannotRenameAppendsToTheOversizedFile)
{
    std::string before = Filler(1024);
    ASSERT_TRUE(testfiles::WriteBytes(m_path, before));
    CLogFile log("test.log", 1);
    {
        // Another program holds the log open without allowing deletion.
        CHandle reader(::CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader);
        bool written = false;
        EXPECT_TRUE(addintest::Prompt("a line while the log is held", addintest::TimedMs([&] {
            written = log.WriteLine("held");
        })));
        EXPECT_TRUE(written);
        EXPECT_FALSE(testfiles::Exists(m_bak));
    }
    std::string now = Read(m_path);
    ASSERT_GT(now.size(), before.size());
    EXPECT_EQ(now.substr(0, before.size()), before);
    EXPECT_EQ(LineTexts(now.substr(before.size())), std::vector<std::string>{"held"});

    // With the handle closed, the next line rotates. The backup must equal the whole oversized
    // file including "held", and the new file holds only "free".
    EXPECT_TRUE(log.WriteLine("free"));
    EXPECT_EQ(Read(m_bak), now);
    EXPECT_EQ(LineTexts(Read(m_path)), std::vector<std::string>{"free"});
}

TEST_F(LogFile, BackupNameTakenByADirectoryAppendsToTheOversizedFile)
{
    std::string before = Filler(2000);
    ASSERT_TRUE(testfiles::WriteBytes(m_path, before));
    ASSERT_TRUE(::CreateDirectoryA(m_bak.c_str(), nullptr));
    CLogFile log("test.log", 1);
    // The directory blocks each rotation, so both lines append to the oversized file and the
    // directory stays as it was.
    EXPECT_TRUE(log.WriteLine("one"));
    EXPECT_TRUE(log.WriteLine("two"));
    std::string now = Read(m_path);
    ASSERT_GT(now.size(), before.size());
    EXPECT_EQ(now.substr(0, before.size()), before);
    EXPECT_EQ(LineTexts(now.substr(before.size())), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(::GetFileAttributesA(m_bak.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(LogFile, FileRemovedBetweenLinesIsCreatedAnew)
{
    CLogFile log("test.log", 0);
    EXPECT_TRUE(log.WriteLine("first"));
    ASSERT_TRUE(::DeleteFileA(m_path.c_str()));
    // The second line must land in a fresh file that holds only itself.
    EXPECT_TRUE(log.WriteLine("second"));
    EXPECT_EQ(LineTexts(Read(m_path)), std::vector<std::string>{"second"});
}

// Per-thread input plus a failure count. Both threads wait on the same gate event so that their
// writes overlap.
struct WriterArgs {
    CLogFile* log;
    HANDLE gate;
    char tag;
    int lines;
    int failures;
};

DWORD WINAPI Writer(void* p)
{
    auto* a = static_cast<WriterArgs*>(p);
    ::WaitForSingleObject(a->gate, 5000);
    for (int i = 0; i < a->lines; ++i) {
        // Tag, index and 200 tag characters: a line torn or mixed with the other writer's cannot
        // match the exact text rebuilt below.
        std::string text = std::string(1, a->tag) + " " + std::to_string(i) + " " + std::string(200, a->tag);
        if (!a->log->WriteLine(text.c_str()))
            ++a->failures;
    }
    return 0;
}

TEST_F(LogFile, TwoThreadsWritingAtOnceGiveWholeLines)
{
    const int lines = 150;
    // Each line is about 228 bytes, so 300 lines are roughly 68,400 bytes. That stays far below
    // 1024 KiB, so no rotation splits the lines across two files, though it would exceed the 64
    // KiB default.
    CLogFile log("test.log", 1024);
    CEvent gate(true, false);
    WriterArgs a{&log, gate.Get(), 'a', lines, 0}, b{&log, gate.Get(), 'b', lines, 0};
    CHandle ta(::CreateThread(nullptr, 0, &Writer, &a, 0, nullptr));
    CHandle tb(::CreateThread(nullptr, 0, &Writer, &b, 0, nullptr));
    ASSERT_TRUE(ta && tb);
    // Setting the gate releases both waiting threads together.
    gate.Set();
    HANDLE both[2] = {ta.Get(), tb.Get()};
    // Waiting for all with WAIT_OBJECT_0 means both threads returned within 30 seconds.
    ASSERT_EQ(::WaitForMultipleObjects(2, both, TRUE, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(a.failures, 0);
    EXPECT_EQ(b.failures, 0);

    std::vector<std::string> texts = LineTexts(Read(m_path));
    ASSERT_EQ(texts.size(), 2u * lines);
    // Counts lines per tag, so each writer's indexes must appear in order with none missing. Any
    // tag other than 'a' is counted as 'b' and then fails the comparison.
    int next[2] = {0, 0};
    for (const std::string& t : texts) {
        ASSERT_FALSE(t.empty());
        int k = t[0] == 'a' ? 0 : 1;
        std::string expected = std::string(1, t[0]) + " " + std::to_string(next[k]) + " " + std::string(200, t[0]);
        ASSERT_EQ(t, expected);  // whole, and each writer's lines in its own order
        ++next[k];
    }
    EXPECT_EQ(next[0], lines);
    EXPECT_EQ(next[1], lines);
}

}  // namespace
