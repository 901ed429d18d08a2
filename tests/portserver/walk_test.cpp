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
    for (const std::string& before : {ComSection(6, "COM236: baud=1200 parity=N data=8 stop=1"), std::string()}) {
        SCOPED_TRACE(before.empty() ? "no sections" : "a port that does not open");
        m_tcpPort = FreeTcpPort();
        StartLog();
        WriteConfig(before);
        m_client = std::make_unique<CMorvikClient>(&m_sink);
        ASSERT_TRUE(WaitUntil([&] { return ServerListens(); }, 5000)) << "the server listens without a port";
        ASSERT_TRUE(WaitUntil([&] { return LogTexts().size() >= 1; }, 5000));

        WriteConfig(ComSection(16, RealPort()));
        const std::string barcode = before.empty() ? "LATER1" : "LATER2";
        EXPECT_TRUE(ScanReachesHost(barcode, 10000)) << Seen();
        EXPECT_EQ(LogTexts(), (std::vector<std::string>{
            "Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second.",
            "Port server: serial port Com16 (" + m_port + ") opened; reading barcodes."}));
        CPortServer* server = ServerAfterClient();
        ASSERT_NE(server, nullptr);
        EXPECT_TRUE(server->IsPortOpen());
        AddInSlots().portServer.reset();
    }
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

}  // namespace
