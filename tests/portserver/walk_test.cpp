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
#include "tests/runtime/TestFiles.h"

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
    EXPECT_TRUE(server->IsPortOpen()) << "the server of Com4 was replaced by the one of Com5";
}

TEST_F(WalkTest, TheLastServerMadeStaysEvenWithoutItsPort)
{
    WriteConfig(ComSection(6, "COM236: baud=1200 parity=N data=8 stop=1"));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    ASSERT_TRUE(WaitUntil([&] { return ServerListens(); }, 5000));
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(server->IsPortOpen());
}

TEST_F(WalkTest, WithoutSectionsNothingStartsAndTheNextCyclesTryAgain)
{
    WriteConfig("");
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    // Several cycles pass without a server.
    Clock::time_point start = Clock::now();
    while (MsSince(start) < 1800) {
        ASSERT_FALSE(ServerListens());
        ::Sleep(50);
    }

    WriteConfig(ComSection(16, RealPort()));
    EXPECT_TRUE(ScanReachesHost("LATER", 10000)) << Seen();
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsPortOpen());
}

}  // namespace
