// The client over a real TCP connection: this test plays the port server on a free port
// written to Morvik.cfg beside the executable, and stands in for the host's IAsyncEvent.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>
#include <atomic>
#include <thread>
#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "addin/MorvikReadThread.h"
#include "portserver/PortServer.h"
#include "portserver/ServerProcessMark.h"
#include "tests/support/AddInTestSupport.h"
#include "tests/support/ChannelServer.h"
#include "tests/support/Prompt.h"

namespace {

using addintest::Clock;
using addintest::ComSection;
using addintest::CHeldTcpPort;
using addintest::FreeTcpPort;
using addintest::MsSince;
using addintest::RaisedEvent;
using addintest::WaitReadable;
using addintest::WriteSettings;

// ---- the port server's side of the channel ---------------------------------------------

using addintest::CSocket;
using addintest::CTestServer;

// ---- settings and process state ---------------------------------------------------------

size_t ThreadsOfThisProcess()
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            ++count;
    ::CloseHandle(snapshot);
    return count;
}

std::string Nul() { return std::string(1, '\0'); }
const std::string kHandshake = addintest::Handshake();

// Generous bounds: a noisy machine under Wine.
constexpr int kEventMs = 10000;      // a barcode that should be raised
constexpr int kQuietMs = 1200;       // a window in which no event may be raised
constexpr int kConnectMs = 20000;    // the client's next connection
constexpr long long kMinGapMs = 450; // events are at least one 500 ms period apart

// ---- fixture ----------------------------------------------------------------------------

class Client : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        s_server = new CTestServer();
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        WSACleanup();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_server->IsListening());
        CMorvikClient::SetAllocationFailureForTests(CMorvikClient::FailAllocation::None);
        s_server->DropPending();
        ASSERT_TRUE(WriteSettings(s_server->Port()));
    }
    void TearDown() override
    {
        m_client.reset();
        s_server->CloseClient();
        AddInSlots().portServer.reset();
        CMorvikClient::SetAllocationFailureForTests(CMorvikClient::FailAllocation::None);
    }

    // Starts the client and takes its connection and handshake.
    void StartConnected()
    {
        m_client = std::make_unique<CMorvikClient>(&m_sink);
        ASSERT_TRUE(server().Accept(kConnectMs)) << "the client did not connect";
        ASSERT_EQ(server().Read(kHandshake.size(), kEventMs), kHandshake);
    }

    // Raises the next event: Continue, then wait for it.
    void ContinueAndExpect(size_t count)
    {
        m_client->SignalContinue();
        ASSERT_TRUE(m_sink.WaitForCount(count, kEventMs)) << "event " << count << " not raised";
    }

    // True once the read thread has finished `count` cycles.
    bool WaitForReadCycles(unsigned count)
    {
        Clock::time_point start = Clock::now();
        while (m_client->CountReadCycles() < count) {
            if (MsSince(start) > kConnectMs)
                return false;
            ::Sleep(10);
        }
        return true;
    }

    static void ExpectGapsOfAPeriod(const std::vector<RaisedEvent>& events)
    {
        for (size_t i = 1; i < events.size(); ++i) {
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(events[i].at - events[i - 1].at).count();
            EXPECT_GE(gap, kMinGapMs) << "events " << i - 1 << " and " << i;
        }
    }

    CTestServer& server() { return *s_server; }

    static CTestServer* s_server;
    addintest::CRecordingEventSink m_sink;
    std::unique_ptr<CMorvikClient> m_client;
};

CTestServer* Client::s_server = nullptr;

// ---- cases ------------------------------------------------------------------------------

TEST_F(Client, HandshakeThenFirstBarcodeWithoutContinue)
{
    StartConnected();
    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(server().Send("4607001" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    long long latency = MsSince(sent);
    std::vector<RaisedEvent> events = m_sink.Events();
    EXPECT_EQ(events[0].source, L"AddIn.MorvikAddIn");
    EXPECT_EQ(events[0].message, L"Barcode");
    EXPECT_EQ(events[0].data, L"4607001");
    // The bound is the wait above; the figure is for the reader.
    std::printf("[ measured ] paced: first barcode raised %lld ms after the server sent it\n", latency);
}

// Two barcodes in one receive: both are queued; the second waits for Continue and a period.
TEST_F(Client, TwoBarcodesInOneSendBothArriveOnePerContinue)
{
    StartConnected();
    ASSERT_TRUE(server().Send("A1" + Nul() + "B2" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    EXPECT_FALSE(m_sink.WaitForCount(2, kQuietMs)) << "raised without Continue";
    ContinueAndExpect(2);
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{L"A1", L"B2"}));
    ExpectGapsOfAPeriod(m_sink.Events());
}

TEST_F(Client, TwoContinuesReleaseOneEvent)
{
    StartConnected();
    ASSERT_TRUE(server().Send("X" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    m_client->SignalContinue();
    m_client->SignalContinue();
    ASSERT_TRUE(server().Send("Y" + Nul() + "Z" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(2, kEventMs));
    EXPECT_FALSE(m_sink.WaitForCount(3, kQuietMs)) << "the continue event counted";
    ContinueAndExpect(3);
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{L"X", L"Y", L"Z"}));
}

// A host that does not acknowledge holds the events back; nothing is dropped meanwhile.
TEST_F(Client, WithoutContinueTheQueueGrowsAndNothingIsLost)
{
    StartConnected();
    ASSERT_TRUE(server().Send("Q0" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    const std::vector<std::wstring> later = {L"Q1", L"Q2", L"Q3", L"Q4"};
    for (const std::wstring& w : later)
        ASSERT_TRUE(server().Send(std::string(w.begin(), w.end()) + Nul()));
    EXPECT_FALSE(m_sink.WaitForCount(2, kQuietMs)) << "raised without Continue";
    for (size_t i = 0; i < later.size(); ++i)
        ContinueAndExpect(i + 2);
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{L"Q0", L"Q1", L"Q2", L"Q3", L"Q4"}));
    ExpectGapsOfAPeriod(m_sink.Events());
}

// One barcode over two receives is one barcode. A receive takes at most 1023 bytes: after a
// barcode of 1015 characters and its NUL, the next one straddles that boundary when the bytes
// are there together, and pieces that come apart split somewhere else; no timing decides it.
TEST_F(Client, BarcodeSplitOverTwoReceivesArrivesOnceWhole)
{
    StartConnected();
    const std::string longOne(1015, 'L');
    ASSERT_TRUE(server().Send(longOne + Nul() + "4607001234" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    m_client->SignalContinue();
    ASSERT_TRUE(m_sink.WaitForCount(2, kEventMs));
    m_client->SignalContinue();
    EXPECT_FALSE(m_sink.WaitForCount(3, kQuietMs));
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{std::wstring(longOne.begin(), longOne.end()), L"4607001234"}));
}

// The host gets barcodes through the ANSI code page: 0x80 is U+0402 in 1251.
TEST_F(Client, HighByteGoesThroughTheAnsiCodePage)
{
    ASSERT_EQ(::GetACP(), 1251u) << "run with LC_ALL=ru_RU.UTF-8";
    StartConnected();
    ASSERT_TRUE(server().Send("\x80" "A" "\xC0" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    EXPECT_EQ(m_sink.Data()[0], std::wstring(L"\u0402A\u0410"));
}

TEST_F(Client, ReconnectsAfterTheServerClosesTheConnectionAndDropsItsTail)
{
    StartConnected();
    // An unterminated tail of the old connection must not stick to the next barcode.
    ASSERT_TRUE(server().Send("STALE"));
    server().CloseClient();
    Clock::time_point closed = Clock::now();
    ASSERT_TRUE(server().Accept(15000)) << "no new connection";
    std::printf("[ measured ] reconnected %lld ms after the server closed\n", MsSince(closed));
    ASSERT_EQ(server().Read(kHandshake.size(), kEventMs), kHandshake);
    ASSERT_TRUE(server().Send("AFTER" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{L"AFTER"}));
}

// Under Wine a server process killed inside a socket call leaves its end of the connection
// open in wineserver: no end of stream, no reset. This test keeps its end open the same way
// and names a stand-in process as the server: the client stays while that process lives and
// leaves, and connects again, once it has ended.
TEST_F(Client, LeavesAConnectionThatOutlivesTheServerProcess)
{
    // A process that never runs: this program, suspended.
    wchar_t path[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    std::wstring command = std::wstring(L"\"") + path + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION stand_in{};
    ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &stand_in));
    CHandle process(stand_in.hProcess), thread(stand_in.hThread);
    auto mark = std::make_unique<CServerProcessMark>(server().Port(), stand_in.dwProcessId);

    StartConnected();
    EXPECT_FALSE(server().SeesClose(2500)) << "left a connection whose server process lives";
    ASSERT_TRUE(::TerminateProcess(process.Get(), 1));
    ASSERT_EQ(::WaitForSingleObject(process.Get(), 30000), WAIT_OBJECT_0);
    mark.reset();
    EXPECT_TRUE(server().SeesClose(15000)) << "kept a connection whose server process has ended";
    // The old end is still open here, as wineserver keeps it; the client is back on a new one.
    CSocket stale = server().TakeClient();
    ASSERT_TRUE(server().Accept(15000)) << "no new connection";
    ASSERT_EQ(server().Read(kHandshake.size(), kEventMs), kHandshake);
    ASSERT_TRUE(server().Send("AFTER" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{L"AFTER"}));
}

// End of stream means the server is gone: the client closes the connection at once instead
// of sending further handshakes into it, so it reaches a new server one cycle sooner.
TEST_F(Client, EndOfStreamClosesTheConnectionWithoutAnotherHandshake)
{
    StartConnected();
    server().ShutdownSend();
    EXPECT_TRUE(server().SeesClose(kEventMs)) << "the client kept the connection after end of stream";
}

// The stop wakes a send thread that waits for Continue: no 2000 ms forced end. Barcodes
// still queued are dropped, and the connection is closed.
TEST_F(Client, DestructionWithUnacknowledgedEventIsPromptAndDropsTheQueue)
{
    StartConnected();
    ASSERT_TRUE(server().Send("FIRST" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    ASSERT_TRUE(server().Send("QUEUED1" + Nul() + "QUEUED2" + Nul()));
    EXPECT_FALSE(m_sink.WaitForCount(2, kQuietMs));

    EXPECT_TRUE(addintest::Prompt("destruction with an unacknowledged event",
                                  addintest::TimedMs([&] { m_client.reset(); })));
    EXPECT_EQ(m_sink.Count(), 1u) << "a queued barcode was raised during or after destruction";
    EXPECT_TRUE(server().SeesClose(kEventMs)) << "the channel socket was left open";
}

// Whether a connection to address:port is taken. Every 127.x address is loopback: only a
// server that listens on every interface answers on 127.0.0.2.
bool Answers(uint32_t address, uint16_t port)
{
    CSocket probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return connect(probe.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Nobody listens: the client makes the process's port server when a section names a serial
// port, even one that does not open (the server listens at once and looks for it itself);
// with no section it makes none and keeps trying to connect.
TEST_F(Client, WithoutAServerItMakesOneOnlyWhenASectionNamesAPort)
{
    struct Case {
        const char* name;
        std::string sections;
        bool listens;
    };
    const Case cases[] = {
        {"a port that does not open", ComSection(3, "COM250: baud=9600 parity=N data=8 stop=1"), true},
        {"no sections", std::string(), false},
        {"only empty sections", ComSection(2, ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = FreeTcpPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(WriteSettings(port, c.sections));
        m_client = std::make_unique<CMorvikClient>(&m_sink);
        auto listens = [&] { return Answers(INADDR_LOOPBACK, port); };
        Clock::time_point start = Clock::now();
        bool listened = false;
        if (c.listens) {
            while (!(listened = listens()) && MsSince(start) < kConnectMs)
                ::Sleep(20);
        } else {
            // The stimulus is time: several cycles in which it could have made one.
            while (m_client->CountReadCycles() < 4 && MsSince(start) < 20000)
                ::Sleep(20);
            listened = listens();
        }
        m_client.reset();
        EXPECT_EQ(listened, c.listens);
        EXPECT_EQ(AddInSlots().portServer.get() != nullptr, c.listens);
        AddInSlots().portServer.reset();
    }
}

// ListenAddress names one address of this machine: the process's own client must connect
// there, or it finds no server each cycle and builds a new one (cutting every client off and
// reopening the serial port). A connection to the server stays up through many cycles.
TEST_F(Client, OwnClientConnectsWhereItsServerListens)
{
    const char kAddress[] = "127.0.0.2";
    uint16_t port = FreeTcpPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(WriteSettings(port, "ListenAddress=" + std::string(kAddress) + "\r\nFastDelivery=1\r\n" +
                                        ComSection(4, "COM250: baud=9600 parity=N data=8 stop=1")));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(kAddress);
    a.sin_port = htons(port);
    CSocket observer;
    Clock::time_point start = Clock::now();
    while (MsSince(start) < kConnectMs) {
        observer = CSocket(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(observer.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            break;
        observer.Reset();
        ::Sleep(20);
    }
    ASSERT_TRUE(observer) << "no server listens on " << kAddress;
    // The stimulus is time: the read thread's cycles pass (a lost connection would retry at once).
    const unsigned cycles = m_client->CountReadCycles();
    Clock::time_point watched = Clock::now();
    bool closed = false;
    while (!closed && MsSince(watched) < 3000) {
        char buffer[64];
        closed = WaitReadable(observer.Get(), 100) > 0 && recv(observer.Get(), buffer, sizeof buffer, 0) <= 0;
    }
    EXPECT_FALSE(closed) << "the server was rebuilt";
    EXPECT_LE(m_client->CountReadCycles(), cycles + 1) << "the own client never stayed connected";
    m_client.reset();
    AddInSlots().portServer.reset();
}

// The server the client makes listens where ListenAddress says: loopback by default.
TEST_F(Client, TheServerItMakesListensOnTheListenAddress)
{
    const struct {
        const char* kesto;
        bool everyInterface;
    } cases[] = {{"", false}, {"ListenAddress=0.0.0.0\r\n", true}, {"ListenAddress=127.0.0.1\r\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kesto);
        uint16_t port = FreeTcpPort();
        ASSERT_NE(port, 0);
        // A section names a port (one that is not there): only then does the client make a server.
        ASSERT_TRUE(WriteSettings(port, c.kesto + ComSection(1, "COM250: baud=9600 parity=N data=8 stop=1")));
        m_client = std::make_unique<CMorvikClient>(&m_sink);
        Clock::time_point start = Clock::now();
        bool listens = false;
        while (!(listens = Answers(INADDR_LOOPBACK, port)) && MsSince(start) < kConnectMs)
            ::Sleep(20);
        ASSERT_TRUE(listens) << "the client made no server";
        EXPECT_EQ(Answers(0x7F000002, port), c.everyInterface);
        m_client.reset();
        AddInSlots().portServer.reset();
    }
}

// A Port outside 1..65535 is no port at all: the client uses the default instead of a wrapped
// number (65536 would become 0, a new random port for every server it makes).
TEST_F(Client, PortOutsideTheRangeMeansTheDefaultPort)
{
    for (const char* text : {"65536", "-1", "131082"}) {
        SCOPED_TRACE(text);
        // The test run holds the default port for this machine (a lock): taken means taken by
        // a program outside the tests, and this case cannot run.
        CTestServer standard(Channel::DefaultPort);
        ASSERT_TRUE(standard.IsListening()) << "port " << Channel::DefaultPort << " is taken on this machine";
        ASSERT_TRUE(testfiles::WriteBytes(testfiles::BesideExe("Morvik.cfg"),
                                          std::string("[Kesto]\r\nPort=") + text + "\r\n"));
        m_client = std::make_unique<CMorvikClient>(&m_sink);
        ASSERT_TRUE(standard.Accept(kConnectMs)) << "the client did not come to the default port";
        EXPECT_EQ(standard.Read(kHandshake.size(), kEventMs), kHandshake);
        m_client.reset();
        EXPECT_EQ(AddInSlots().portServer.get(), nullptr) << "a server was made beside the default one";
    }
}

// ---- both modes ------------------------------------------------------------------------

// What Morvik.cfg adds below Port in section Kesto.
const std::string kPaced = "";
const std::string kFastDelivery = "FastDelivery=1\r\n";

struct ModeCase {
    const char* name;
    const std::string* kesto;
    bool fast;
};

class ClientModes : public Client, public testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override
    {
        Client::SetUp();
        ASSERT_TRUE(WriteSettings(server().Port(), *GetParam().kesto));
    }
};

TEST_P(ClientModes, ReadsItsModeAtConstruction)
{
    StartConnected();
    EXPECT_EQ(m_client->IsFastDelivery(), GetParam().fast);
}

TEST_P(ClientModes, DestructionTimes)
{
    // Idle: the TCP port is bound by someone who does not listen, so no server can start and
    // the client cycles through failed connects (fast: and its retries).
    const uint16_t port = addintest::FreeTcpPort();
    addintest::CHeldTcpPort holder(port);
    ASSERT_TRUE(holder.IsHeld());
    ASSERT_TRUE(WriteSettings(port, *GetParam().kesto));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    ASSERT_TRUE(WaitForReadCycles(2));
    Clock::time_point start = Clock::now();
    m_client.reset();
    long long idle = MsSince(start);

    // Connected: the read thread waits in its receive.
    ASSERT_TRUE(WriteSettings(server().Port(), *GetParam().kesto));
    StartConnected();
    start = Clock::now();
    m_client.reset();
    long long connected = MsSince(start);

    // Waiting for Continue, with barcodes queued.
    StartConnected();
    ASSERT_TRUE(server().Send("W1" + Nul() + "W2" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    start = Clock::now();
    m_client.reset();
    long long outstanding = MsSince(start);

    std::printf("[ measured ] %s:\n", GetParam().name);
    EXPECT_TRUE(addintest::Prompt("destruction idle", idle));
    EXPECT_TRUE(addintest::Prompt("destruction connected", connected));
    EXPECT_TRUE(addintest::Prompt("destruction with an event outstanding", outstanding));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientModes,
                         testing::Values(ModeCase{"paced", &kPaced, false}, ModeCase{"fast", &kFastDelivery, true}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// ---- fast delivery ---------------------------------------------------------------------

class FastClient : public Client {
protected:
    void SetUp() override
    {
        Client::SetUp();
        ASSERT_TRUE(WriteSettings(server().Port(), kFastDelivery));
    }

    // "<prefix><i>" NUL-terminated, for i from `first` on, in one string.
    static std::string Numbered(const std::string& prefix, int first, int count)
    {
        std::string bytes;
        for (int i = first; i < first + count; ++i)
            bytes += prefix + std::to_string(i) + Nul();
        return bytes;
    }
    static std::vector<std::wstring> NumberedWide(const std::wstring& prefix, int first, int count)
    {
        std::vector<std::wstring> texts;
        for (int i = first; i < first + count; ++i)
            texts.push_back(prefix + std::to_wstring(i));
        return texts;
    }

    // Acknowledges the outstanding event and each one after it as it comes, as a quick host
    // does, until `count` were raised.
    bool AcknowledgeUntil(size_t count, int timeoutMs)
    {
        for (size_t have = m_sink.Count(); have < count; have = m_sink.Count()) {
            m_client->SignalContinue();
            if (!m_sink.WaitForCount(have + 1, timeoutMs))
                return false;
        }
        return true;
    }
};

// A fast client retries a lost connection at once: its destruction, which ends the connection
// itself, must not be taken for a loss and leave one more connection behind.
TEST_F(FastClient, DestructionLeavesNoStrayConnection)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        StartConnected();
        // A barcode makes the connection a good one: its loss would be retried without a pause.
        ASSERT_TRUE(server().Send("S" + std::to_string(round) + Nul()));
        ASSERT_TRUE(m_sink.WaitForCount(static_cast<size_t>(round) + 1, kEventMs));
        m_client.reset();
        EXPECT_FALSE(server().ConnectionPending(300)) << "the client connected again while going away";
        s_server->DropPending();
    }
}

// Exactly one event outstanding, and the next one follows each Continue without the period.
TEST_F(FastClient, EachContinueReleasesTheNextEventAtOnceInOrder)
{
    const int total = 20;
    StartConnected();
    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(server().Send(Numbered("F", 0, total)));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    long long first = MsSince(sent);
    EXPECT_FALSE(m_sink.WaitForCount(2, kQuietMs)) << "raised without Continue";

    std::vector<long long> latencies;
    Clock::time_point all = Clock::now();
    for (int i = 2; i <= total; ++i) {
        Clock::time_point c = Clock::now();
        m_client->SignalContinue();
        ASSERT_TRUE(m_sink.WaitForCount(static_cast<size_t>(i), kEventMs)) << "event " << i;
        latencies.push_back(MsSince(c));
        ASSERT_EQ(m_sink.Count(), static_cast<size_t>(i)) << "one Continue raised two events";
    }
    long long allMs = MsSince(all);
    EXPECT_FALSE(m_sink.WaitForCount(total + 1, kQuietMs)) << "an event was doubled";
    EXPECT_EQ(m_sink.Data(), NumberedWide(L"F", 0, total));
    // Paced, these Continues would take a period each.
    EXPECT_LT(allMs, (total - 1) * kMinGapMs / 2) << "the events kept the paced rhythm";

    std::sort(latencies.begin(), latencies.end());
    std::printf("[ measured ] fast: first barcode raised %lld ms after the server sent it; Continue -> "
                "next event p50 %lld ms, max %lld ms\n",
                first, latencies[latencies.size() / 2], latencies.back());
}

// However many Continues come at once, each releases one event at most, and none is lost.
TEST_F(FastClient, ContinueStormsReleaseOneEventEach)
{
    const int total = 40;
    StartConnected();
    ASSERT_TRUE(server().Send(Numbered("S", 0, total)));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    for (int storm : {1, 2, 5, 10}) {
        size_t before = m_sink.Count();
        for (int k = 0; k < storm; ++k)
            m_client->SignalContinue();
        ASSERT_TRUE(m_sink.WaitForCount(before + 1, kEventMs)) << "storm of " << storm;
        EXPECT_FALSE(m_sink.WaitForCount(before + storm + 1, kQuietMs / 2)) << "storm of " << storm;
    }
    ASSERT_TRUE(AcknowledgeUntil(total, kEventMs));
    EXPECT_FALSE(m_sink.WaitForCount(total + 1, kQuietMs));
    EXPECT_EQ(m_sink.Data(), NumberedWide(L"S", 0, total));

    // Continues while nothing is outstanding and nothing queued do not count either.
    m_client->SignalContinue();
    for (int k = 0; k < 10; ++k)
        m_client->SignalContinue();
    ASSERT_TRUE(server().Send("T0" + Nul() + "T1" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(total + 1, kEventMs));
    EXPECT_FALSE(m_sink.WaitForCount(total + 2, kQuietMs)) << "the continue event counted";
    m_client->SignalContinue();
    ASSERT_TRUE(m_sink.WaitForCount(total + 2, kEventMs));
    std::vector<std::wstring> data = m_sink.Data();
    std::vector<std::wstring> tail(data.end() - 2, data.end());
    EXPECT_EQ(tail, (std::vector<std::wstring>{L"T0", L"T1"}));
}

TEST_F(FastClient, BurstWithAHostThatAcknowledgesAtOnceKeepsOrderAndLosesNothing)
{
    const int total = 1000;
    StartConnected();
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(server().Send(Numbered("B", 0, total)));
    ASSERT_TRUE(AcknowledgeUntil(total, kEventMs));
    long long ms = MsSince(start);
    EXPECT_FALSE(m_sink.WaitForCount(total + 1, kQuietMs));
    EXPECT_EQ(m_sink.Data(), NumberedWide(L"B", 0, total));
    std::printf("[ measured ] fast: %d barcodes raised and acknowledged in %lld ms (%.0f/s)\n", total, ms,
                ms > 0 ? total * 1000.0 / ms : 0.0);
}

// A host that acknowledges each event as it comes, while more arrive at once than the queue
// holds: the rest waits in the connection, and every barcode is raised, in order.
TEST_F(FastClient, FloodLargerThanTheQueueIsKeptWhileTheHostAcknowledges)
{
    const std::string log = testfiles::BesideExe("Morvik.log");
    ::DeleteFileA(log.c_str());
    const int flood = static_cast<int>(CMorvikClient::MaxQueued) * 3;
    StartConnected();
    ASSERT_TRUE(server().Send(Numbered("K", 0, flood)));
    ASSERT_TRUE(AcknowledgeUntil(flood, kEventMs));
    EXPECT_FALSE(m_sink.WaitForCount(flood + 1, kQuietMs));
    EXPECT_EQ(m_sink.Data(), NumberedWide(L"K", 0, flood));
    std::string bytes;
    testfiles::ReadBytes(log, bytes);
    EXPECT_EQ(bytes.find("barcode queue was full"), std::string::npos) << bytes;
}

// A host that does not acknowledge while a flood comes in: the newest barcodes are kept, the
// oldest dropped, and the log says so once for the whole episode.
TEST_F(FastClient, QueueKeepsTheNewestAndLogsEachOverflowEpisodeOnce)
{
    const std::string log = testfiles::BesideExe("Morvik.log");
    ::DeleteFileA(log.c_str());
    const int flood = static_cast<int>(CMorvikClient::MaxQueued) + 250;
    StartConnected();
    ASSERT_TRUE(server().Send("HEAD" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    ASSERT_TRUE(server().Send(Numbered("N", 0, flood)));
    // End of stream after the flood: once the client closes, it has queued all of it.
    server().ShutdownSend();
    ASSERT_TRUE(server().SeesClose(kEventMs));

    ASSERT_TRUE(AcknowledgeUntil(1 + CMorvikClient::MaxQueued, kEventMs));
    EXPECT_FALSE(m_sink.WaitForCount(2 + CMorvikClient::MaxQueued, kQuietMs));
    std::vector<std::wstring> expected{L"HEAD"};
    for (const std::wstring& w : NumberedWide(L"N", 250, static_cast<int>(CMorvikClient::MaxQueued)))
        expected.push_back(w);
    EXPECT_EQ(m_sink.Data(), expected);

    std::string bytes;
    ASSERT_TRUE(testfiles::ReadBytes(log, bytes));
    size_t lines = 0;
    for (size_t at = bytes.find("barcode queue was full"); at != std::string::npos;
         at = bytes.find("barcode queue was full", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << bytes;
    EXPECT_NE(bytes.find("the 250 oldest were dropped"), std::string::npos) << bytes;
}

// How soon it comes back is a figure (the takeover window in bench/): a bound on it here would only measure
// the machine's load. What must hold: it comes back, says the handshake once, and goes on.
TEST_F(FastClient, ReconnectsWhenTheServerGoesAndGoesOn)
{
    StartConnected();
    ASSERT_TRUE(server().Send("BEFORE" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    server().CloseClient();
    Clock::time_point closed = Clock::now();
    ASSERT_TRUE(server().Accept(kConnectMs)) << "no new connection";
    long long ms = MsSince(closed);
    std::printf("[ measured ] fast: reconnected %lld ms after the server closed (paced waits for its %d ms period)\n",
                ms, CMorvikReadThread::PeriodMs);
    ASSERT_EQ(server().Read(kHandshake.size(), kEventMs), kHandshake);
    m_client->SignalContinue();
    ASSERT_TRUE(server().Send("AFTER" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(2, kEventMs));
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{L"BEFORE", L"AFTER"}));
}

TEST_F(FastClient, DestructionWhileABurstIsArrivingIsPromptAndRaisesNothingAfter)
{
    StartConnected();
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (int chunk = 0; sending && chunk < 2000; ++chunk)
            if (!server().Send(Numbered("D", chunk * 20, 20)))
                break;
    });
    bool acknowledged = AcknowledgeUntil(20, kEventMs);
    Clock::time_point start = Clock::now();
    m_client.reset();
    long long ms = MsSince(start);
    sending = false;
    sender.join();
    ASSERT_TRUE(acknowledged);
    size_t raised = m_sink.Count();
    EXPECT_FALSE(m_sink.WaitForCount(raised + 1, kQuietMs)) << "an event after destruction";
    // The host acknowledges slower than the burst comes, so the queue may drop its oldest:
    // what was raised is in order and nothing twice.
    long long last = -1;
    for (const std::wstring& w : m_sink.Data()) {
        ASSERT_EQ(w.substr(0, 1), L"D");
        long long n = std::stoll(w.substr(1));
        EXPECT_GT(n, last) << "out of order or doubled";
        last = n;
    }
    EXPECT_TRUE(addintest::Prompt("fast: destruction during a burst", ms));
}

struct FailureCase {
    CMorvikClient::FailAllocation which;
    const wchar_t* text;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << (c.which == CMorvikClient::FailAllocation::ReadThread ? "ReadThread" : "SendThread");
}

class ClientConstruction : public Client, public testing::WithParamInterface<FailureCase> {};

TEST_P(ClientConstruction, AllocationFailureThrowsItsTextAndLeavesNothingRunning)
{
    size_t threadsBefore = ThreadsOfThisProcess();
    CMorvikClient::SetAllocationFailureForTests(GetParam().which);
    bool thrown = false;
    try {
        CMorvikClient client(&m_sink);
    } catch (const CClientFailure& failure) {
        thrown = true;
        ASSERT_NE(failure.text.Get(), nullptr);
        EXPECT_EQ(std::wstring(failure.text.Get(), failure.text.Length()), GetParam().text);
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
    // A read thread left behind would connect within its first period.
    EXPECT_FALSE(server().Accept(kQuietMs)) << "a read thread is still running";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ClientConstruction,
    testing::Values(FailureCase{CMorvikClient::FailAllocation::ReadThread, L"Ошибка выделения памяти (CMorvikReadThread)"},
                    FailureCase{CMorvikClient::FailAllocation::SendThread, L"Ошибка выделения памяти (CMorvikSendThread)"}),
    [](const testing::TestParamInfo<FailureCase>& info) {
        return info.param.which == CMorvikClient::FailAllocation::ReadThread ? "ReadThread" : "SendThread";
    });

}  // namespace
