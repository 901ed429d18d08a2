// The add-in's read thread walking the settings sections for a serial port that opens: the
// real client with a stand-in for the host's event sink, Morvik.cfg beside this executable,
// the port under test on MORVIK_TEST_PORT and this test as the scanner on MORVIK_TEST_SCANNER.
#include <gtest/gtest.h>
#include "tests/portserver/PortTestSupport.h"
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "portserver/PortServer.h"
#include "runtime/ConfigFile.h"
#include "runtime/LogFile.h"
#include "tests/runtime/TestFiles.h"
#include "tests/support/LogTexts.h"

using namespace porttest;
using addintest::ComSection;
using addintest::WriteSettings;

namespace {

class WalkTest : public CableTest {
protected:
    void TearDown() override
    {
        m_client.reset();
        AddInSlots().portServer.reset();  // what Done does after the client
        ::DeleteFileA(testfiles::BesideExe("Morvik.cfg").c_str());
    }

    // Points the process log at a fresh file of this test.
    void StartLog()
    {
        m_logPath = testfiles::BesideExe("walk.log");
        ::DeleteFileA(m_logPath.c_str());
        ProcessLog().SetPath(m_logPath.c_str(), 64);
    }

    // Lines of the process log without their time stamps.
    std::vector<std::string> LogTexts() { return testlog::FileTexts(m_logPath); }

    void WriteConfig(const std::string& sections) { ASSERT_TRUE(WriteSettings(m_tcpPort, sections)); }

    std::string RealPort() const { return m_port + ": baud=1200 parity=N data=8 stop=1"; }

    // The scanner sends until the host has seen the barcode: it proves that a server of this
    // process reads the port under test and feeds this client.
    bool ScanReachesHost(const std::string& barcode, long long timeoutMs)
    {
        CScannerEnd scanner(m_scannerName);
        if (!scanner.IsOpen())
            return false;
        Clock::time_point start = Clock::now();
        while (MsSince(start) < timeoutMs) {
            scanner.Send(barcode + "\r");
            if (WaitUntil([&] { return HostHasSeen(barcode); }, 1000))
                return true;
        }
        return false;
    }

    // Acts as the host: acknowledges every event it has seen with Continue, so that a barcode
    // left in the cable by an earlier test cannot hold back the ones after it.
    bool HostHasSeen(const std::string& barcode)
    {
        std::vector<std::string> data = m_sink.AnsiData();
        for (; m_acknowledged < data.size(); ++m_acknowledged)
            m_client->SignalContinue();
        return std::find(data.begin(), data.end(), barcode) != data.end();
    }

    std::string Seen()
    {
        std::string all = "the host saw:";
        for (const std::string& d : m_sink.AnsiData())
            all += " \"" + d + "\"";
        return all;
    }

    bool ServerListens()
    {
        CChannelClient probe(m_tcpPort);
        return probe.IsConnected();
    }

    // The slot may be read only once the client, and with it the read thread, is gone.
    CPortServer* ServerAfterClient()
    {
        m_client.reset();
        return AddInSlots().portServer.get();
    }

    addintest::CRecordingEventSink m_sink;
    std::string m_logPath;
    size_t m_acknowledged = 0;
    std::unique_ptr<CMorvikClient> m_client;
};

TEST_F(WalkTest, MissingSectionsAreSkippedAndTheFirstSetOneIsUsed)
{
    WriteConfig(ComSection(3, RealPort()));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    EXPECT_TRUE(ScanReachesHost("WALK3", 10000)) << Seen();
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsPortOpen());
}

TEST_F(WalkTest, EmptyAndUnopenableEntriesAreSkipped)
{
    WriteConfig(ComSection(3, "") + ComSection(4, "COM236: baud=1200 parity=N data=8 stop=1") + ComSection(5, RealPort()));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    EXPECT_TRUE(ScanReachesHost("WALK5", 10000)) << Seen();
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsPortOpen()) << "the first entry that opens wins";
}

// A server with no port that opens listens at once, keeps its clients and reads the port as
// soon as the edited file names one: no reconnect, no new server. The log says each change once.
TEST_F(WalkTest, ServerWithoutAPortReadsOneOnceTheFileNamesIt)
{
    WriteConfig(ComSection(6, "COM236: baud=1200 parity=N data=8 stop=1"));
    StartLog();
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    ASSERT_TRUE(WaitUntil([&] { return ServerListens(); }, 5000)) << "the server listens without a port";
    ASSERT_TRUE(WaitUntil([&] { return LogTexts().size() >= 1; }, 5000));

    WriteConfig(ComSection(16, RealPort()));
    EXPECT_TRUE(ScanReachesHost("LATER2", 10000)) << Seen();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
        "Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second.",
        "Port server: serial port Com16 (" + m_port + ") opened; reading barcodes."}));
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsPortOpen());
    AddInSlots().portServer.reset();
}

// A host whose Morvik.cfg names no serial port starts first: it never takes the TCP port (a
// server of its own would read nothing and hold every other host's barcodes), says so once,
// and gets the scans as soon as a configured program serves them. Then its own file names the
// port: once that server has gone, it serves them itself.
TEST_F(WalkTest, UnconfiguredHostThatStartsFirstStaysAClientAndIsServedByAnother)
{
    WriteConfig("");
    StartLog();
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    ASSERT_TRUE(WaitUntil([&] { return LogTexts().size() >= 1; }, 10000));
    // The stimulus is time: several cycles of the client pass without a server.
    const unsigned cycles = m_client->CountReadCycles();
    ASSERT_TRUE(WaitUntil([&] { return m_client->CountReadCycles() >= cycles + 4; }, 20000));
    EXPECT_FALSE(ServerListens()) << "the unconfigured host took the TCP port";
    CConfigFile file("Morvik.cfg");
    EXPECT_EQ(LogTexts(), std::vector<std::string>{std::string("Client: ") + file.GetPath() +
                                                   " names no serial port (no section Com1 to Com16 with "
                                                   "SerialPortSettings); waiting for another program to serve "
                                                   "barcodes."});

    {
        // The configured host: a port server of its own on the same TCP port.
        PortServerOptions options;
        options.tcpPort = m_tcpPort;
        CPortServer other(FixedSerialEntry(RealPort().c_str()), options, nullptr);
        EXPECT_TRUE(ScanReachesHost("SERVED", 10000)) << Seen();
    }
    EXPECT_EQ(LogTexts().size(), 1u) << "one line, however many cycles";

    WriteConfig(ComSection(2, RealPort()));
    EXPECT_TRUE(ScanReachesHost("OWNED", 15000)) << Seen();
    EXPECT_NE(ServerAfterClient(), nullptr) << "the now configured host serves the port itself";
    AddInSlots().portServer.reset();
}

// Another program holds the TCP port without answering: no server, no serial open, one log
// line when that starts and one when it ends, however many cycles pass in between.
TEST_F(WalkTest, TcpPortHeldByAnotherProgramIsLoggedOnceEachWay)
{
    StartLog();
    WriteConfig(ComSection(1, RealPort()));
    addintest::CHeldTcpPort holder(m_tcpPort);
    ASSERT_TRUE(holder.IsHeld());

    m_client = std::make_unique<CMorvikClient>(&m_sink);
    ASSERT_TRUE(WaitUntil([&] { return LogTexts().size() >= 1; }, 5000));
    // The stimulus is time: several cycles of the client pass.
    Clock::time_point start = Clock::now();
    while (MsSince(start) < 2000)
        ::Sleep(50);
    const std::string held = "Port server: TCP port " + std::to_string(m_tcpPort) +
                             " is held by another program that does not answer; no port server can start until it is free.";
    EXPECT_EQ(LogTexts(), std::vector<std::string>{held});

    holder.Release();
    EXPECT_TRUE(ScanReachesHost("FREED", 10000)) << Seen();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{held, "Port server: TCP port " + std::to_string(m_tcpPort) +
                                                               " is usable again."}));
}

// A new server holds the serial port at once but reads it only after its grace: what is scanned
// meanwhile waits in the driver and reaches a client that connected after the scan, once.
TEST_F(WalkTest, NewServerHoldsThePortAndReadsOnlyAfterItsGrace)
{
    PortServerOptions options;
    options.tcpPort = m_tcpPort;
    options.fastDelivery = true;
    // Long enough that the steps below fit into it on a loaded machine.
    options.readGraceMs = 10000;
    CPortServer server(FixedSerialEntry(RealPort().c_str()), options, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return server.IsPortOpen(); }, 10000)) << "the port is opened at once";
    CScannerEnd scanner(m_scannerName);
    ASSERT_TRUE(scanner.IsOpen());
    ASSERT_TRUE(scanner.Send("GRACE1\r"));

    CChannelClient client(m_tcpPort);
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return server.CountConnections() == 1; }, 10000));
    ASSERT_TRUE(scanner.Send("GRACE2\r"));
    std::string text;
    ASSERT_TRUE(client.ReceiveBarcode(text, 30000)) << "nothing read after the grace";
    // A barcode left in the cable by an earlier test may come first.
    while (text != "GRACE1" && client.ReceiveBarcode(text, 5000)) {
    }
    EXPECT_EQ(text, "GRACE1") << "read before the client was there";
    ASSERT_TRUE(client.ReceiveBarcode(text, 10000));
    EXPECT_EQ(text, "GRACE2");
    EXPECT_EQ(client.ReceiveFor(500), "");
}

}  // namespace
