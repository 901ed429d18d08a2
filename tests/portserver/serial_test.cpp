// The serial reader: the device name and the cutting as pure decisions, then the real reader
// on one end of a virtual serial cable (MORVIK_TEST_PORT) with this test as the scanner on
// the other (MORVIK_TEST_SCANNER), its barcodes read back over the barcode channel.
#include <gtest/gtest.h>
#include "tests/portserver/PortTestSupport.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "portserver/BarcodeLine.h"
#include "portserver/PortServer.h"
#include "portserver/SerialDeviceName.h"
#include "portserver/SerialPort.h"
#include "portserver/SerialReadThread.h"
#include "runtime/LogFile.h"
#include "tests/runtime/TestFiles.h"
#include "tests/support/LogTexts.h"
#include "tests/support/Prompt.h"

using namespace porttest;

namespace {

// ---- device name --------------------------------------------------------------------------

struct DeviceCase {
    const char* settings;
    const char* device;
};

class DeviceNameTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceNameTest, ComesFromTheDigitsBeforeTheFirstColon)
{
    char device[1024];
    SerialDeviceName(GetParam().settings, device, sizeof device);
    EXPECT_STREQ(device, GetParam().device) << GetParam().settings;
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceNameTest, ::testing::Values(
    DeviceCase{"COM3: baud=1200 parity=N data=8 stop=1", "//./COM3"},
    DeviceCase{"COM12:1200,n,8,1", "//./COM12"},
    DeviceCase{"baud=1200 parity=N data=8 stop=1", "//./COM1"},
    DeviceCase{"COM:baud=1200", "//./COM1"},
    DeviceCase{"12:1200,n,8,1", "//./COM12"},
    DeviceCase{"COM2:1200,n,8,1", "//./COM2"},
    DeviceCase{"COM4:x=1:y", "//./COM4"},
    DeviceCase{"", "//./COM1"},
    DeviceCase{":", "//./COM1"},
    DeviceCase{"COM007:", "//./COM7"},
    DeviceCase{"COM0:", "//./COM0"},
    DeviceCase{"COM99999999999999999999:", "//./COM999999999"}));

TEST(DeviceName, NeverOverrunsTheBuffer)
{
    char device[8];
    std::memset(device, 'x', sizeof device);
    SerialDeviceName("COM12345:", device, 6);
    EXPECT_STREQ(device, "//./C");
    EXPECT_EQ(device[6], 'x');
}

// ---- cutting --------------------------------------------------------------------------------

std::vector<std::string> Cut(const std::string& bytes, bool keepGroupSeparator = false)
{
    CBarcodeLine line;
    std::vector<std::string> barcodes;
    for (unsigned char b : bytes)
        if (const char* barcode = FeedByte(line, b, keepGroupSeparator))
            barcodes.emplace_back(barcode);
    return barcodes;
}

// `barcodes` by default; `kept` with KeepGroupSeparator=1 (the same when it has no entry).
struct CutCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> barcodes;
    std::optional<std::vector<std::string>> kept = std::nullopt;
};

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, Yields)
{
    const CutCase& c = GetParam();
    EXPECT_EQ(Cut(c.bytes), c.barcodes) << "group separator ends a barcode";
    EXPECT_EQ(Cut(c.bytes, true), c.kept.value_or(c.barcodes)) << "group separator kept";
}

INSTANTIATE_TEST_SUITE_P(Table, CutTest, ::testing::Values(
    CutCase{"CrLf", "ABC123\r\n", {"ABC123"}},
    CutCase{"Lf", "ABC\n", {"ABC"}},
    CutCase{"Nul", std::string("ABC\0", 4), {"ABC"}},
    CutCase{"HighAndDelKept", "\x7F\x80" "A\r", {"\x7F\x80" "A"}},
    CutCase{"Byte81Cuts", "AB\x81" "CD\r", {"AB", "CD"}},
    CutCase{"Byte1FCuts", "AB\x1F" "CD\r", {"AB", "CD"}},
    CutCase{"ByteFFCuts", "AB\xFF", {"AB"}},
    CutCase{"SpaceKept", " A B \r", {" A B "}},
    CutCase{"NoTerminator", "NOEND", {}},
    CutCase{"OnlyDelimiters", "\r\n\r\n\x01\xFF", {}},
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
            {{"A", "B", "C\x1D" "D"}}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(Cut, OverlongLineIsHandedOverInFullLinesWithoutOverrun)
{
    std::string digits;
    for (int i = 0; i < 1500; ++i)
        digits += static_cast<char>('0' + i % 10);
    std::vector<std::string> barcodes = Cut(digits + "\r");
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
}

// ---- the control block --------------------------------------------------------------------

// Whatever the port had before, a line error must not end reading: fAbortOnError is cleared.
TEST(SerialSettings, ApplyTheTextAndNeverAbortOnALineError)
{
    struct Case {
        const char* text;
        DWORD baud;
        BYTE parity;
    };
    for (const Case& c : {Case{"COM3: baud=1200 parity=N data=8 stop=1", 1200, NOPARITY},
                          Case{"COM12:9600,e,7,1", 9600, EVENPARITY},
                          Case{"not a mode at all", 4800, ODDPARITY}}) {
        for (BOOL inherited : {TRUE, FALSE}) {
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            dcb.BaudRate = 4800;
            dcb.Parity = ODDPARITY;
            dcb.ByteSize = 8;
            dcb.fBinary = TRUE;
            dcb.fAbortOnError = inherited;
            ApplySerialSettings(dcb, c.text);
            EXPECT_FALSE(dcb.fAbortOnError) << c.text;
            EXPECT_EQ(dcb.BaudRate, c.baud) << c.text;
            EXPECT_EQ(dcb.Parity, c.parity) << c.text;
        }
    }
}

// ---- the real port ----------------------------------------------------------------------------

class SerialPortTest : public CableTest {
protected:
    std::string Settings(const char* mode = " baud=1200 parity=N data=8 stop=1") const { return m_port + ":" + mode; }

    // A port server on the port, and a client registered with it.
    void StartServer()
    {
        m_server = std::make_unique<CPortServer>(Settings().c_str(), m_tcpPort, nullptr);
        // The server listens first; its reader opens the port a moment later.
        ASSERT_TRUE(WaitUntil([&] { return m_server->IsPortOpen(); }, 3000));
        m_client = std::make_unique<CChannelClient>(m_tcpPort);
        ASSERT_TRUE(m_client->IsConnected());
        ASSERT_TRUE(WaitUntil([&] { return m_server->CountConnections() == 1; }, 3000));
        m_scanner = std::make_unique<CScannerEnd>(m_scannerName);
        ASSERT_TRUE(m_scanner->IsOpen());
    }

    std::vector<std::string> Receive(size_t count)
    {
        std::vector<std::string> got;
        std::string text;
        while (got.size() < count && m_client->ReceiveBarcode(text, 3000))
            got.push_back(text);
        return got;
    }

    std::unique_ptr<CPortServer> m_server;
    std::unique_ptr<CChannelClient> m_client;
    std::unique_ptr<CScannerEnd> m_scanner;
};

TEST_F(SerialPortTest, OpensWithEverySettingsForm)
{
    for (const char* mode : {" baud=1200 parity=N data=8 stop=1", "1200,n,8,1", "9600", "not a mode at all"}) {
        CSerialPort port(Settings(mode).c_str());
        EXPECT_TRUE(port.IsOpen()) << mode;
        port.Close();
        EXPECT_FALSE(port.IsOpen());
        port.Close();  // again: harmless
    }
}

TEST_F(SerialPortTest, MissingDeviceIsNotOpen)
{
    CSerialPort port("COM239: baud=1200");
    EXPECT_FALSE(port.IsOpen());
    char byte = 0;
    EXPECT_EQ(port.Read(&byte, 1), -1);
}

TEST_F(SerialPortTest, PortOpenElsewhereIsNotOpen)
{
    std::string device = "//./" + m_port;
    HANDLE held = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HANDLE probe = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(probe);
        ::CloseHandle(held);
        GTEST_SKIP() << "this platform does not keep serial ports exclusive (Wine opens them twice)";
    }
    CPortServer server(Settings().c_str(), m_tcpPort, nullptr);
    EXPECT_FALSE(WaitUntil([&] { return server.IsPortOpen(); }, 1500));
    ::CloseHandle(held);
}

TEST_F(SerialPortTest, ReadTimesOutAfterAboutSevenHundredMs)
{
    CSerialPort port(Settings().c_str());
    ASSERT_TRUE(port.IsOpen());
    char byte = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(port.Read(&byte, 1), 0);
    long long ms = MsSince(start);
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 3000);
    std::printf("[ figure ] silent one-byte read returned after %lld ms\n", ms);
}

TEST_F(SerialPortTest, BarcodeTravelsAsItsBytesAndANul)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(m_scanner->Send("ABC123\r\n"));
    std::string text;
    ASSERT_TRUE(m_client->ReceiveBarcode(text, 3000));
    EXPECT_EQ(Hex(text + '\0'), "41 42 43 31 32 33 00");
    EXPECT_EQ(m_client->ReceiveFor(700), "") << "CR LF is one barcode";
}

TEST_F(SerialPortTest, StreamIsCutAtControlBytesInOrder)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string digits;
    for (int i = 0; i < 1500; ++i)
        digits += static_cast<char>('0' + i % 10);
    ASSERT_TRUE(m_scanner->Send("\x7F\x80Z\x81" "A\x1F" "B\rONE\rTWO\r\n" + digits + "\r"));
    std::vector<std::string> expected{"\x7F\x80Z", "A", "B", "ONE", "TWO", digits.substr(0, 1023), digits.substr(1023)};
    EXPECT_EQ(Receive(expected.size()), expected);
}

TEST_F(SerialPortTest, PartialLineIsLostAfterSilence)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(m_scanner->Send("12"));
    // The silence itself is the stimulus: longer than the 700 ms read time-out.
    ::Sleep(1500);
    ASSERT_TRUE(m_scanner->Send("34\r"));
    EXPECT_EQ(Receive(1), std::vector<std::string>{"34"});
}

// A scanner that never pauses keeps the reader inside one step; a stop must still end it
// without the forced termination.
TEST_F(SerialPortTest, StopEndsTheReaderWhileTheScannerKeepsSending)
{
    // The reader under test pushes into a server of its own, which has no serial port.
    CPortServer sink("COM238:", m_tcpPort, nullptr);
    ASSERT_FALSE(sink.IsPortOpen());
    CChannelClient client(m_tcpPort);
    ASSERT_TRUE(WaitUntil([&] { return sink.CountConnections() == 1; }, 3000));

    CSerialReadThread reader(Settings().c_str());
    reader.SetServer(&sink);
    CScannerEnd scanner(m_scannerName);
    ASSERT_TRUE(scanner.IsOpen());

    std::atomic<bool> sending{true};
    std::thread writer([&] {
        while (sending)
            if (!scanner.Send("SCAN\r"))
                break;
            else
                ::Sleep(20);
    });
    reader.Start();
    reader.Wake();
    std::string text;
    bool delivered = client.ReceiveBarcode(text, 3000);

    Clock::time_point start = Clock::now();
    reader.Stop();
    long long ms = MsSince(start);
    sending = false;
    writer.join();

    EXPECT_TRUE(delivered);
    EXPECT_EQ(text, "SCAN");
    EXPECT_NE(reader.LastExitCode(), 0xFFFFFFFFu) << "the reader was terminated";
    EXPECT_TRUE(addintest::Prompt("reader stop while the scanner sends", ms));
}

// A quiet line keeps the reader inside a read for up to 700 ms; the stop must end the read,
// not wait for it. The fast reader is inside a read whenever it has the port and no bytes.
TEST_F(SerialPortTest, StopDuringASilentReadIsPrompt)
{
    CPortServer sink("COM238:", m_tcpPort, nullptr);
    CSerialReadThread reader(FixedSerialEntry(Settings().c_str()), nullptr, true);
    reader.SetServer(&sink);
    reader.Start();
    reader.Wake();
    ASSERT_TRUE(WaitUntil([&] { return reader.IsReading(); }, 3000));
    Clock::time_point start = Clock::now();
    reader.Stop();
    long long ms = MsSince(start);
    EXPECT_NE(reader.LastExitCode(), 0xFFFFFFFFu) << "the reader was terminated";
    EXPECT_TRUE(addintest::Prompt("reader stop during a silent read", ms));
}

// Entries that change between attempts, as an edited Morvik.cfg does.
class CSwitchableEntries {
public:
    void Set(std::vector<SerialEntry> entries)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries = std::move(entries);
    }
    SerialEntrySource Source()
    {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_asked;
            return m_entries;
        };
    }
    int Asked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    std::vector<SerialEntry> m_entries;
    int m_asked = 0;
};

std::vector<std::string> LogTexts(const std::string& path)
{
    return testlog::FileTexts(path);
}

// A server whose entries name no port that opens keeps listening and trying; once an entry
// names the cable, barcodes flow to the client that stayed connected all along. One log line
// for the missing port, one for the port that opened: none per attempt.
TEST_F(SerialPortTest, PortThatAppearsLaterIsReadWithoutAReconnect)
{
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "paced");
        m_tcpPort = FreeTcpPort();
        std::string path = testfiles::BesideExe("late_port.log");
        ::DeleteFileA(path.c_str());
        CLogFile log(nullptr, 0);
        log.SetPath(path.c_str(), 64);
        CSwitchableEntries entries;
        entries.Set({{"Com1", "COM236: baud=1200"}, {"Com2", "COM237: baud=1200"}});
        PortServerOptions options;
        options.tcpPort = m_tcpPort;
        options.fastDelivery = fast;
        CPortServer server(entries.Source(), options, &log);
        CChannelClient client(m_tcpPort);
        ASSERT_TRUE(client.IsConnected()) << "a server without a port listens";
        ASSERT_TRUE(WaitUntil([&] { return entries.Asked() >= 3; }, 6000)) << "it keeps trying";
        EXPECT_FALSE(server.IsPortOpen());

        entries.Set({{"Com1", "COM236: baud=1200"}, {"Com2", Settings()}, {"Com3", Settings()}});
        Clock::time_point appeared = Clock::now();
        ASSERT_TRUE(WaitUntil([&] { return server.IsPortOpen(); }, 3000));
        long long openMs = MsSince(appeared);
        CScannerEnd scanner(m_scannerName);
        ASSERT_TRUE(scanner.IsOpen());
        ASSERT_TRUE(scanner.Send("LATE\r"));
        // Bytes an earlier test left in the cable come first.
        std::string text;
        while (client.ReceiveBarcode(text, 5000) && text != "LATE") {
        }
        EXPECT_EQ(text, "LATE");
        std::printf("[ figure ] %s: entry appeared -> port open %lld ms, -> barcode %lld ms\n",
                    fast ? "fast" : "paced", openMs, MsSince(appeared));
        EXPECT_EQ(LogTexts(path), (std::vector<std::string>{
            "Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second.",
            "Port server: serial port Com2 (" + m_port + ") opened; reading barcodes."}));
    }
}

// About one attempt a second while no port opens: no busy loop, and a stop stays prompt.
TEST_F(SerialPortTest, MissingPortIsTriedAboutOnceASecond)
{
    CSwitchableEntries entries;
    entries.Set({{"Com1", "COM236: baud=1200"}});
    PortServerOptions options;
    options.tcpPort = m_tcpPort;
    options.fastDelivery = true;
    auto server = std::make_unique<CPortServer>(entries.Source(), options, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return entries.Asked() >= 1; }, 3000));
    Clock::time_point start = Clock::now();
    int first = entries.Asked();
    ASSERT_TRUE(WaitUntil([&] { return entries.Asked() >= first + 3; }, 10000));
    double perAttempt = static_cast<double>(MsSince(start)) / (entries.Asked() - first);
    std::printf("[ figure ] one attempt every %.0f ms while no port opens\n", perAttempt);
    EXPECT_GE(perAttempt, 500.0) << "attempts too close together";

    EXPECT_TRUE(addintest::Prompt("server stop while no port opens", addintest::TimedMs([&] { server->Shutdown(); })));
    EXPECT_FALSE(server->WorkerWasTerminated()) << "the retry pause did not wake on the stop";
}

// The scanner simulator on the scanner's end: what it sends arrives as barcodes.
TEST_F(SerialPortTest, ScannerSimulatorDeliversBarcodes)
{
    std::string exe = Env("MORVIK_BINARY_DIR") + "\\tools\\scansim\\scansim.exe";
    if (Env("MORVIK_BINARY_DIR").empty())
        GTEST_SKIP() << "MORVIK_BINARY_DIR names no build";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    m_scanner.reset();  // the simulator takes the scanner's end
    std::string command = "\"" + exe + "\" " + m_scannerName + " --term crlf --burst 2 ONE TWO THREE";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << exe;
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Receive(3), (std::vector<std::string>{"ONE", "TWO", "THREE"}));
}

}  // namespace
