// The add-in's read thread walking the settings sections for a serial port that opens: the
// real client with a stand-in for the host's event sink, Morvik.cfg beside this executable,
// the port under test on MORVIK_TEST_PORT and this test as the scanner on MORVIK_TEST_SCANNER.
#include <gtest/gtest.h>
#include "tests/portserver/PortTestSupport.h"
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "portserver/PortServer.h"
#include "tests/runtime/TestFiles.h"

using namespace porttest;

namespace {

// Records the data of every event, as ANSI text; called on the client's send thread.
class CRecordingSink : public IAsyncEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IAsyncEvent))
            return E_NOINTERFACE;
        *out = static_cast<IAsyncEvent*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's frame
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetEventBufferDepth(long) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetEventBufferDepth(long* depth) override
    {
        if (depth)
            *depth = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CleanBuffer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ExternalEvent(BSTR, BSTR, BSTR data) override
    {
        char text[2048] = {};
        if (data)
            ::WideCharToMultiByte(CP_ACP, 0, data, -1, text, sizeof text - 1, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data.emplace_back(text);
        return S_OK;
    }

    std::vector<std::string> Data()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_data;
};

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = Env("MORVIK_TEST_PORT");
        m_scannerName = Env("MORVIK_TEST_SCANNER");
        if (m_port.empty() || m_scannerName.empty())
            GTEST_SKIP() << "needs a serial cable: MORVIK_TEST_PORT / MORVIK_TEST_SCANNER";
        m_tcpPort = FreeTcpPort();
    }

    void TearDown() override
    {
        m_client.reset();
        AddInSlots().portServer.reset();  // what Done does after the client
        ::DeleteFileA(testfiles::BesideExe("Morvik.cfg").c_str());
    }

    void WriteConfig(const std::string& sections)
    {
        std::string text = "[Kesto]\r\nPort=" + std::to_string(m_tcpPort) + "\r\n" + sections;
        ASSERT_TRUE(testfiles::WriteBytes(testfiles::BesideExe("Morvik.cfg"), text));
    }

    std::string Section(int n, const std::string& settings)
    {
        return "[Com" + std::to_string(n) + "]\r\nSerialPortSettings=" + settings + "\r\n";
    }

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
        std::vector<std::string> data = m_sink.Data();
        for (; m_acknowledged < data.size(); ++m_acknowledged)
            m_client->SignalContinue();
        return std::find(data.begin(), data.end(), barcode) != data.end();
    }

    std::string Seen()
    {
        std::string all = "the host saw:";
        for (const std::string& d : m_sink.Data())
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

    std::string m_port;
    std::string m_scannerName;
    uint16_t m_tcpPort = 0;
    CRecordingSink m_sink;
    size_t m_acknowledged = 0;
    std::unique_ptr<CMorvikClient> m_client;
};

TEST_F(WalkTest, MissingSectionsAreSkippedAndTheFirstSetOneIsUsed)
{
    WriteConfig(Section(3, RealPort()));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    EXPECT_TRUE(ScanReachesHost("WALK3", 10000)) << Seen();
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsPortOpen());
}

TEST_F(WalkTest, EmptyAndUnopenableEntriesAreSkipped)
{
    WriteConfig(Section(3, "") + Section(4, "COM236: baud=1200 parity=N data=8 stop=1") + Section(5, RealPort()));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    EXPECT_TRUE(ScanReachesHost("WALK5", 10000)) << Seen();
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsPortOpen()) << "the server of Com4 was replaced by the one of Com5";
}

TEST_F(WalkTest, TheLastServerMadeStaysEvenWithoutItsPort)
{
    WriteConfig(Section(6, "COM236: baud=1200 parity=N data=8 stop=1"));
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

    WriteConfig(Section(16, RealPort()));
    EXPECT_TRUE(ScanReachesHost("LATER", 10000)) << Seen();
    CPortServer* server = ServerAfterClient();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsPortOpen());
}

}  // namespace
