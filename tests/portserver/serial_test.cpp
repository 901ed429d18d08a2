// The serial reader: the device name as a pure decision, then the real reader
// on one end of a virtual serial cable (MORVIK_TEST_PORT) with this test as the scanner on
// the other (MORVIK_TEST_SCANNER), its barcodes read back over the barcode channel.
#include <gtest/gtest.h>
#include "tests/portserver/PortTestSupport.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "portserver/PortServer.h"
#include "portserver/SerialDeviceName.h"
#include "portserver/SerialDevices.h"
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

// ---- a device named by its id ------------------------------------------------------------

struct DeviceIdCase {
    const char* settings;
    bool byId;
    const char* id;
    const char* mode;
};

class DeviceIdTest : public ::testing::TestWithParam<DeviceIdCase> {};

// COM ports in every form older texts used stay COM ports (and keep their number rule);
// anything else before the colon is a device id.
TEST_P(DeviceIdTest, TellsADeviceIdFromAComPort)
{
    const DeviceIdCase& c = GetParam();
    std::string id = "untouched";
    std::string mode = "untouched";
    EXPECT_EQ(SerialDeviceId(c.settings, id, mode), c.byId) << c.settings;
    if (c.byId) {
        EXPECT_EQ(id, c.id) << c.settings;
        EXPECT_EQ(mode, c.mode) << c.settings;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceIdTest, ::testing::Values(
    DeviceIdCase{"COM3: baud=1200 parity=N data=8 stop=1", false, "", ""},
    DeviceIdCase{"com12:1200,n,8,1", false, "", ""},
    DeviceIdCase{"\\\\.\\COM7: baud=9600", false, "", ""},
    DeviceIdCase{"//./COM7: baud=9600", false, "", ""},
    DeviceIdCase{"baud=1200 parity=N data=8 stop=1", false, "", ""},
    DeviceIdCase{"COM:baud=1200", false, "", ""},
    DeviceIdCase{"12:1200,n,8,1", false, "", ""},
    DeviceIdCase{":", false, "", ""},
    DeviceIdCase{"", false, "", ""},
    DeviceIdCase{" COM4 : baud=9600", false, "", ""},
    DeviceIdCase{"VID_ABCD&PID_1234: baud=9600 parity=N data=8 stop=1", true, "VID_ABCD&PID_1234",
                 " baud=9600 parity=N data=8 stop=1"},
    // Digits at the end of an id are no port number.
    DeviceIdCase{"VID_0C2E&PID_0B61\\A1234: 9600,n,8,1", true, "VID_0C2E&PID_0B61\\A1234", " 9600,n,8,1"},
    DeviceIdCase{"  vid_abcd  :baud=9600", true, "vid_abcd", "baud=9600"},
    DeviceIdCase{"COM3x: baud=9600", true, "COM3x", " baud=9600"},
    DeviceIdCase{"FTDIBUS\\VID_0403+PID_6001+A50285BI:x=1:y", true, "FTDIBUS\\VID_0403+PID_6001+A50285BI", "x=1:y"}));

TEST(DeviceId, MatchesThePresentPortWhoseInstanceIdContainsIt)
{
    std::vector<SerialPortInfo> ports{
        {"COM3", "Communications Port (COM3)", "ACPI\\PNP0501\\1", true},
        {"COM7", "USB Serial Device (COM7)", "USB\\VID_ABCD&PID_1234\\5&2A3B&0&1", false},
        {"COM9", "USB Serial Device (COM9)", "USB\\VID_ABCD&PID_1234\\5&2A3B&0&2", true},
        {"COM11", "USB Serial Device (COM11)", "USB\\VID_ABCD&PID_1234\\SN0002", true},
        {"COM12", "", "", true},
    };
    struct Case {
        const char* id;
        const char* com;  // null: no match
    };
    for (const Case& c : {Case{"VID_ABCD&PID_1234", "COM9"},        // the absent COM7 is skipped
                          Case{"vid_abcd&pid_1234", "COM9"},        // case does not matter
                          Case{"PID_1234\\SN0002", "COM11"},        // a serial number tells twins apart
                          Case{"sn0002", "COM11"},
                          Case{"PNP0501", "COM3"},
                          Case{"VID_FFFF", nullptr},
                          Case{"5&2A3B&0&1", nullptr},              // only an absent port has it
                          Case{"COM12", nullptr},                   // a COM name is no instance id
                          Case{"", nullptr}}) {
        const SerialPortInfo* port = MatchSerialDevice(ports, c.id);
        if (c.com) {
            ASSERT_NE(port, nullptr) << c.id;
            EXPECT_EQ(port->comName, c.com) << c.id;
        } else {
            EXPECT_EQ(port, nullptr) << c.id;
        }
    }
    EXPECT_EQ(MatchSerialDevice({}, "VID"), nullptr);
}

TEST(DeviceId, SuggestedSettingsNameWhatStaysTheSameInEverySocket)
{
    struct Case {
        SerialPortInfo port;
        const char* text;
    };
    for (const Case& c : {
             // The instance part is the socket's location: left out.
             Case{{"COM9", "", "USB\\VID_ABCD&PID_1234\\5&2A3B&0&2", true}, "VID_ABCD&PID_1234: baud=9600 parity=N data=8 stop=1"},
             // A serial number: kept, it tells two identical scanners apart.
             Case{{"COM11", "", "USB\\VID_ABCD&PID_1234\\SN0002", true}, "VID_ABCD&PID_1234\\SN0002: baud=9600 parity=N data=8 stop=1"},
             Case{{"COM3", "", "ACPI\\PNP0501\\1", true}, "PNP0501\\1: baud=9600 parity=N data=8 stop=1"},
             // No device behind the name.
             Case{{"COM12", "", "", true}, "COM12: baud=9600 parity=N data=8 stop=1"}}) {
        std::string text = SuggestedSettings(c.port);
        EXPECT_EQ(text, c.text);
        // What is suggested finds the port again.
        std::string id, mode;
        std::vector<SerialPortInfo> one{c.port};
        if (SerialDeviceId(text.c_str(), id, mode))
            EXPECT_EQ(MatchSerialDevice(one, id), one.data()) << text;
        else
            EXPECT_TRUE(c.port.instanceId.empty()) << text;
    }
}

// A device entered in the registry the way Plug and Play keeps one; removed again at the end.
class CRegisteredDevice {
public:
    static constexpr char PortsClass[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

    // `instanceId` is "<enumerator>\<device id>\<instance>".
    CRegisteredDevice(const std::string& instanceId, const char* classGuid = PortsClass)
        : m_key("SYSTEM\\CurrentControlSet\\Enum\\" + instanceId), m_serialComm("\\Device\\MorvikTest_" + instanceId)
    {
        std::replace(m_serialComm.begin() + 8, m_serialComm.end(), '\\', '_');
        SetString(m_key, "ClassGUID", classGuid, 0);
        SetString(m_key, "FriendlyName", "Morvik Test Scanner", 0);
    }
    ~CRegisteredDevice()
    {
        Unplug();
        ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_key.c_str());
    }

    // Windows gives the device a COM name and lists it among the ports present.
    void PlugAt(const std::string& com)
    {
        SetString(m_key + "\\Device Parameters", "PortName", com, 0);
        SetString(SerialCommPath, m_serialComm, com, REG_OPTION_VOLATILE);
    }
    void Unplug()
    {
        HKEY key = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, SerialCommPath, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            ::RegDeleteValueA(key, m_serialComm.c_str());
            ::RegCloseKey(key);
        }
    }

private:
    static constexpr char SerialCommPath[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

    static void SetString(const std::string& path, const std::string& name, const std::string& value, DWORD options)
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, options, KEY_SET_VALUE, nullptr, &key,
                                    nullptr),
                  ERROR_SUCCESS)
            << path;
        ::RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>(value.size() + 1));
        ::RegCloseKey(key);
    }

    std::string m_key;
    std::string m_serialComm;
};

// The registry as Windows keeps it, read back: found by its id once present, found again at
// its new COM name after a move, never while absent, never when its class is not Ports.
TEST(DeviceRegistry, DeviceIsFoundByItsIdAndAgainAfterAMove)
{
    const std::string id = "VID_7E57&PID_0017";
    CRegisteredDevice device("USB\\" + id + "\\SN0017");
    CRegisteredDevice other("USB\\" + id + "&MI_01\\6&1&0&1", "{4d36e96d-e325-11ce-bfc1-08002be10318}");  // a modem
    EXPECT_EQ(FindSerialDevice(id), "") << "no COM name yet";
    other.PlugAt("COM197");
    device.PlugAt("COM198");
    EXPECT_EQ(FindSerialDevice(id), "COM198");
    EXPECT_EQ(FindSerialDevice("vid_7e57&pid_0017\\sn0017"), "COM198");
    std::vector<SerialPortInfo> ports = ListSerialPorts();
    auto listed = std::find_if(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return p.comName == "COM198"; });
    ASSERT_NE(listed, ports.end());
    EXPECT_EQ(listed->instanceId, "USB\\" + id + "\\SN0017");
    EXPECT_EQ(listed->friendlyName, "Morvik Test Scanner");
    EXPECT_TRUE(listed->present);
    auto modem = std::find_if(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return p.comName == "COM197"; });
    ASSERT_NE(modem, ports.end()) << "a present name is listed even without a port device";
    EXPECT_EQ(modem->instanceId, "");

    device.Unplug();
    EXPECT_EQ(FindSerialDevice(id), "") << "absent";
    ports = ListSerialPorts();
    listed = std::find_if(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return p.comName == "COM198"; });
    ASSERT_NE(listed, ports.end()) << "an absent device is still known";
    EXPECT_FALSE(listed->present);

    device.PlugAt("COM199");
    EXPECT_EQ(FindSerialDevice(id), "COM199") << "moved to another socket";
    SerialTarget target = FindSerialTarget((id + ": baud=9600 parity=N data=8 stop=1").c_str());
    EXPECT_EQ(target.device, "//./COM199");
    EXPECT_EQ(target.mode, "COM199: baud=9600 parity=N data=8 stop=1");
    EXPECT_EQ(target.deviceId, id);
}

// The stream cut at once: what every split of it must give.
std::vector<std::string> Cut(const std::string& bytes)
{
    CBarcodeLine line;
    std::vector<std::string> barcodes;
    for (unsigned char b : bytes)
        if (const char* barcode = FeedByte(line, b))
            barcodes.emplace_back(barcode);
    return barcodes;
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
    port.BeginRead();
    unsigned char byte = 0;
    EXPECT_EQ(port.FinishRead(&byte, 1), -1);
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

// A quiet line leaves the read waiting (it used to end after 700 ms and be made again); once
// bytes wait, one read takes them all.
TEST_F(SerialPortTest, ReadWaitsForTheFirstByteThenTakesAllThatWait)
{
    CSerialPort port(Settings().c_str());
    ASSERT_TRUE(port.IsOpen());
    port.BeginRead();
    // The silence is the stimulus: well past the old read time-out.
    EXPECT_EQ(::WaitForSingleObject(port.ReadEvent(), 1500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(port.ReadEnded());
    port.CancelRead();

    CScannerEnd scanner(m_scannerName);
    ASSERT_TRUE(scanner.IsOpen());
    const std::string sent = "ABC123\rXYZ\r";
    ASSERT_TRUE(scanner.Send(sent));
    std::string got;
    int reads = 0;
    while (got.size() < sent.size()) {
        port.BeginRead();
        ASSERT_EQ(::WaitForSingleObject(port.ReadEvent(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        ASSERT_TRUE(port.ReadEnded());
        unsigned char buffer[64];
        int32_t n = port.FinishRead(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        ++reads;
    }
    EXPECT_EQ(got, sent);
    // The scanner's one write reaches the port as one piece: never a read per byte.
    EXPECT_LT(reads, static_cast<int>(sent.size()));
    std::printf("[ figure ] %zu waiting bytes taken in %d read(s)\n", sent.size(), reads);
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

// Bytes an earlier test left in the cable are read and dropped: a marker goes through last.
void Sync(CScannerEnd& scanner, CChannelClient& client)
{
    static int serial = 0;
    std::string marker = "SYNC" + std::to_string(++serial);
    ASSERT_TRUE(scanner.Send("\r" + marker + "\r"));
    std::string text;
    while (client.ReceiveBarcode(text, 10000) && text != marker) {
    }
    ASSERT_EQ(text, marker);
}

// Whatever pieces the line delivers the bytes in, and however many barcodes one read takes,
// the barcodes are those of the whole stream cut at once.
TEST_F(SerialPortTest, PiecesOfTheStreamCutAsTheWholeStream)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(Sync(*m_scanner, *m_client));
    std::string digits;
    for (int i = 0; i < 1500; ++i)
        digits += static_cast<char>('0' + i % 10);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> barcodes;
    };
    for (const Case& c : {
             Case{"one barcode in two reads", {"4607001", "234567\r"}, {"4607001234567"}},
             Case{"terminator alone", {"ABC", "\r"}, {"ABC"}},
             Case{"CR and LF apart", {"ABC\r", "\nDEF\r\n"}, {"ABC", "DEF"}},
             Case{"several in one read", {"ONE\rTWO\r\nTHREE\r"}, {"ONE", "TWO", "THREE"}},
             Case{"several and a split one", {"ONE\rTW", "O\rTHR", "EE\r"}, {"ONE", "TWO", "THREE"}},
             Case{"overlong across reads", {digits.substr(0, 700), digits.substr(700) + "\r"},
                  {digits.substr(0, 1023), digits.substr(1023)}}}) {
        SCOPED_TRACE(c.name);
        std::string whole;
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(m_scanner->Send(piece));
            whole += piece;
            // The gap makes a read end between the pieces; far below the 700 ms that drop a
            // partial barcode.
            ::Sleep(60);
        }
        EXPECT_EQ(Cut(whole), c.barcodes) << "the table itself";
        EXPECT_EQ(Receive(c.barcodes.size()), c.barcodes);
    }
}

// Every wait the reader makes ends on its stop request; none needs the forced termination.
TEST_F(SerialPortTest, StopDuringEachWaitIsPrompt)
{
    const std::string cable = Settings();
    struct Case {
        const char* wait;
        std::vector<SerialEntry> entries;
        bool readAll;
        bool open;            // wait until a port is open
        const char* partial;  // sent: its first barcode delivered, a partial one left waiting
    };
    for (const Case& c : {
             Case{"between attempts, no port opens", {{"Com1", "COM236: baud=1200"}}, false, false, nullptr},
             Case{"between attempts, a device id matches nothing", {{"Com1", "VID_0000&PID_0000: baud=1200"}}, false, false, nullptr},
             Case{"for the first byte of a quiet line", {{"Com1", cable}}, false, true, nullptr},
             Case{"for the rest of a partial barcode", {{"Com1", cable}}, false, true, "WHOLE\rPART"},
             Case{"for bytes and for the next attempt", {{"Com1", "COM236: baud=1200"}, {"Com2", cable}}, true, true, nullptr}}) {
        SCOPED_TRACE(c.wait);
        // A fast sink: the partial barcode is still waiting when the whole one arrives.
        PortServerOptions sinkOptions;
        sinkOptions.tcpPort = m_tcpPort = FreeTcpPort();
        sinkOptions.fastDelivery = true;
        CPortServer sink(FixedSerialEntry("COM238:"), sinkOptions, nullptr);
        CChannelClient client(m_tcpPort);
        ASSERT_TRUE(WaitUntil([&] { return sink.CountConnections() == 1; }, 10000));
        CSwitchableEntries entries;
        entries.Set(c.entries);
        CSerialReadThread reader(entries.Source(), nullptr);
        reader.SetServer(&sink);
        reader.SetReadAllPorts(c.readAll);
        reader.Start();
        reader.Wake();
        ASSERT_TRUE(WaitUntil([&] { return entries.Asked() >= 1 && reader.IsReading() == c.open; }, 10000));
        if (c.partial) {
            CScannerEnd scanner(m_scannerName);
            ASSERT_TRUE(scanner.Send(c.partial));
            std::string text;
            while (client.ReceiveBarcode(text, 10000) && text != "WHOLE") {
            }
            ASSERT_EQ(text, "WHOLE");
        }
        Clock::time_point start = Clock::now();
        reader.Stop();
        long long ms = MsSince(start);
        EXPECT_NE(reader.LastExitCode(), CThread::TerminatedExitCode) << "the reader was terminated";
        std::printf("[ figure ] reader stop while waiting %s: %lld ms\n", c.wait, ms);
    }
}

// A device named by its id is found where the registry says it is, and read; an id that
// matches nothing is one log line however often it is tried.
TEST_F(SerialPortTest, DeviceIdOpensThePortTheRegistryNames)
{
    const std::string id = "VID_7E57&PID_0020";
    CRegisteredDevice device("USB\\" + id + "\\SN0020");
    device.PlugAt(m_port);
    std::string path = testfiles::BesideExe("device_id.log");
    ::DeleteFileA(path.c_str());
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);

    CSwitchableEntries entries;
    entries.Set({{"Com1", "vid_7e57&pid_0099: baud=1200 parity=N data=8 stop=1"}});
    PortServerOptions options;
    options.tcpPort = m_tcpPort;
    CPortServer server(entries.Source(), options, &log);
    CChannelClient client(m_tcpPort);
    ASSERT_TRUE(WaitUntil([&] { return entries.Asked() >= 3; }, 10000)) << "it keeps trying";
    EXPECT_FALSE(server.IsPortOpen());

    entries.Set({{"Com1", "vid_7e57&pid_0020: baud=1200 parity=N data=8 stop=1"}});
    ASSERT_TRUE(WaitUntil([&] { return server.IsPortOpen(); }, 10000));
    CScannerEnd scanner(m_scannerName);
    ASSERT_TRUE(scanner.IsOpen());
    ASSERT_NO_FATAL_FAILURE(Sync(scanner, client));
    ASSERT_TRUE(scanner.Send("BYID\r"));
    std::string text;
    ASSERT_TRUE(client.ReceiveBarcode(text, 10000));
    EXPECT_EQ(text, "BYID");
    EXPECT_EQ(LogTexts(path), (std::vector<std::string>{
        "Port server: serial port Com1 (vid_7e57&pid_0099) matches no present serial port; trying again every second.",
        "Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second.",
        "Port server: serial port Com1 (vid_7e57&pid_0020 at " + m_port + ") opened; reading barcodes."}));
}

// ReadAllPorts: every entry is looked for, each has its own log lines; two entries that name
// one device do not both read it (their bytes would be split between them).
TEST_F(SerialPortTest, ReadAllPortsNamesEachEntryAndReadsADeviceOnce)
{
    std::string path = testfiles::BesideExe("all_ports.log");
    ::DeleteFileA(path.c_str());
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    CSwitchableEntries entries;
    entries.Set({{"Com1", "COM236: baud=1200"}, {"Com2", Settings()}, {"Com3", Settings()}});
    PortServerOptions options;
    options.tcpPort = m_tcpPort;
    options.readAllPorts = true;
    options.fastDelivery = true;
    CPortServer server(entries.Source(), options, &log);
    CChannelClient client(m_tcpPort);
    ASSERT_TRUE(WaitUntil([&] { return server.IsPortOpen() && entries.Asked() >= 3; }, 10000));
    CScannerEnd scanner(m_scannerName);
    ASSERT_NO_FATAL_FAILURE(Sync(scanner, client));
    std::string stream;
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back("ALL" + std::to_string(1000 + i));
        stream += sent.back() + "\r";
    }
    ASSERT_TRUE(scanner.Send(stream));
    std::vector<std::string> got;
    std::string text;
    while (got.size() < sent.size() && client.ReceiveBarcode(text, 10000))
        got.push_back(text);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(LogTexts(path), (std::vector<std::string>{
        "Port server: serial port Com1 (COM236) does not open; trying again every second.",
        "Port server: serial port Com2 (" + m_port + ") opened; reading barcodes.",
        "Port server: serial port Com3 (" + m_port + ") does not open; trying again every second."}));
}

}  // namespace
