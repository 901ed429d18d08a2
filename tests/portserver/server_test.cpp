// The port server over real loopback TCP, with raw Winsock clients. Barcodes enter through
// PushBarcode (the serial reader's door); the serial port named here does not exist, so the
// server's own reader adds nothing.
#include <gtest/gtest.h>
#include "tests/portserver/PortTestSupport.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "net/SyncSockException.h"
#include "portserver/BroadcastThread.h"
#include "portserver/ListenServer.h"
#include "portserver/PortServer.h"
#include "portserver/ServerConnection.h"
#include "portserver/ServerProcessMark.h"
#include "runtime/LogFile.h"
#include "tests/runtime/TestFiles.h"
#include "tests/support/LogTexts.h"
#include "tests/support/Prompt.h"

using namespace porttest;
using addintest::Handshake;

namespace {

const char kNoSerialPort[] = "COM237: baud=1200 parity=N data=8 stop=1";
const char kStopLine[] = "Сейчас сервер будет остановлен.";

// What the connections of one server did, seen from the test.
struct CProbe {
    std::mutex mutex;
    std::vector<const CServerConnection*> accepted;  // in order of OnAccepted
    int created = 0;
    int failCreateAfter = -1;    // CreateConnection throws once this many were created
    bool rejectCreated = false;  // OnAccepted of created connections throws
    int sendBuffer = 0;          // shrink each accepted socket's buffers
    int receiveBuffer = 0;

    std::vector<const CServerConnection*> Accepted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }
};

class CProbeConnection : public CClientConnection {
public:
    CProbeConnection(CProbe& probe, bool first) : m_probe(probe), m_first(first) {}

    CServerConnection* CreateConnection() override
    {
        std::lock_guard<std::mutex> lock(m_probe.mutex);
        if (m_probe.failCreateAfter >= 0 && m_probe.created >= m_probe.failCreateAfter)
            throw CSyncSockException("CProbeConnection::CreateConnection", "simulated failure");
        ++m_probe.created;
        return new CProbeConnection(m_probe, false);
    }

    void OnAccepted() override
    {
        CClientConnection::OnAccepted();
        std::lock_guard<std::mutex> lock(m_probe.mutex);
        m_probe.accepted.push_back(this);
        if (m_probe.sendBuffer > 0)
            ::setsockopt(PeekSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&m_probe.sendBuffer),
                         sizeof m_probe.sendBuffer);
        if (m_probe.receiveBuffer > 0)
            ::setsockopt(PeekSocket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&m_probe.receiveBuffer),
                         sizeof m_probe.receiveBuffer);
        if (m_probe.rejectCreated && !m_first)
            throw CSyncSockException("CProbeConnection::OnAccepted", "rejected");
    }

private:
    CProbe& m_probe;
    bool m_first;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { m_port = FreeTcpPort(); }

    PortServerOptions Options(bool fast = false) const
    {
        PortServerOptions options;
        options.tcpPort = m_port;
        options.fastDelivery = fast;
        return options;
    }

    // A server whose connections report to m_probe; m_firstSlot is its first slot.
    std::unique_ptr<CPortServer> MakeServer(CLogFile* log = nullptr, const PortServerOptions* options = nullptr)
    {
        auto first = std::make_unique<CProbeConnection>(m_probe, true);
        m_firstSlot = first.get();
        m_probed = true;
        return std::make_unique<CPortServer>(FixedSerialEntry(kNoSerialPort), options ? *options : Options(), log,
                                             std::move(first));
    }

    // Connects a client and waits until the server has registered it (it is watched then).
    std::unique_ptr<CChannelClient> Connect(CPortServer& server, int rcvBuf = 0)
    {
        size_t before = server.CountConnections();
        size_t acceptedBefore = m_probe.Accepted().size();
        auto client = std::make_unique<CChannelClient>(m_port, rcvBuf);
        EXPECT_TRUE(client->IsConnected());
        EXPECT_TRUE(WaitUntil([&] {
            if (!m_probed)
                return server.CountConnections() > before;
            std::vector<const CServerConnection*> accepted = m_probe.Accepted();
            return accepted.size() > acceptedBefore && accepted.back()->IsWatched();
        }, 10000));
        return client;
    }

    static std::string Next(CChannelClient& client)
    {
        std::string text;
        // Generous: a loaded machine may be slow; nothing here waits for an absence.
        return client.ReceiveBarcode(text, 20000) ? text : "<nothing>";
    }

    uint16_t m_port = 0;
    CProbe m_probe;
    bool m_probed = false;
    const CServerConnection* m_firstSlot = nullptr;
};

const char kNoPortLine[] =
    "Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second.";

// Lines of a log file without their time stamps; the servers here have no serial port, and
// the one line that says so is left out unless asked for.
std::vector<std::string> LogTexts(const std::string& path, bool withNoPortLine = false)
{
    std::vector<std::string> texts;
    for (const std::string& text : testlog::FileTexts(path))
        if (withNoPortLine || text != kNoPortLine)
            texts.push_back(text);
    return texts;
}

std::string FreshLogPath(const char* name)
{
    std::string path = testfiles::BesideExe(name);
    ::DeleteFileA(path.c_str());
    return path;
}

TEST_F(ServerTest, FirstClientTakesTheFirstSlotTheNextIsCreatedAndBothGetTheBytes)
{
    auto server = MakeServer();
    EXPECT_FALSE(server->IsPortOpen());
    auto a = Connect(*server);
    EXPECT_EQ(m_probe.Accepted(), std::vector<const CServerConnection*>{m_firstSlot});
    auto b = Connect(*server);
    ASSERT_EQ(m_probe.Accepted().size(), 2u);
    EXPECT_NE(m_probe.Accepted()[1], m_firstSlot);
    EXPECT_GE(m_probe.created, 1);

    // Handshakes get no reply and cost no connection.
    ASSERT_TRUE(a->Send(Handshake()));
    ASSERT_TRUE(b->Send(Handshake() + Handshake() + "junk"));
    server->PushBarcode("ABC123");
    for (CChannelClient* c : {a.get(), b.get()}) {
        std::string bytes;
        ASSERT_TRUE(c->ReceiveBytes(7, bytes, 3000));
        EXPECT_EQ(Hex(bytes), "41 42 43 31 32 33 00");
    }
    server->PushBarcode("SECOND");
    EXPECT_EQ(Next(*a), "SECOND");
    EXPECT_EQ(Next(*b), "SECOND");
    EXPECT_EQ(server->CountConnections(), 2u);
}

TEST_F(ServerTest, GoneClientsAreDroppedAndTheFirstSlotIsReused)
{
    auto server = MakeServer();
    auto a = Connect(*server);  // first slot
    auto b = Connect(*server);  // position 1
    auto c = Connect(*server);  // position 2
    a->Close();
    b->Close();
    // The first write after a close may still succeed; a later one fails.
    std::vector<std::string> got;
    for (int i = 0; i < 6 && server->CountConnections() > 1; ++i) {
        std::string barcode = "G" + std::to_string(i);
        server->PushBarcode(barcode.c_str());
        got.push_back(Next(*c));
        EXPECT_EQ(got.back(), barcode) << "the walk goes on past a dropped client";
    }
    EXPECT_EQ(server->CountConnections(), 1u) << "first slot closed, the other removed";

    // The accept step that has been waiting since C came made its connection before the
    // first slot was freed: D lands there, E in the first slot, ahead of the older C and D.
    size_t before = m_probe.Accepted().size();
    auto d = Connect(*server);
    EXPECT_NE(m_probe.Accepted()[before], m_firstSlot);
    auto e = Connect(*server);
    EXPECT_EQ(m_probe.Accepted()[before + 1], m_firstSlot) << "the free first slot is taken next";
    auto f = Connect(*server);
    EXPECT_NE(m_probe.Accepted()[before + 2], m_firstSlot) << "later clients are appended";
    server->PushBarcode("AFTER");
    for (CChannelClient* x : {c.get(), d.get(), e.get(), f.get()})
        EXPECT_EQ(Next(*x), "AFTER");
}

// A barcode goes to the clients registered when the broadcaster takes it, once: one that comes
// later (a host that starts or reconnects) gets none of the earlier ones, in either mode.
class ModeTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ModeTest, GetsNothingTakenBeforeItAndNothingTwiceAfterAReconnect)
{
    PortServerOptions options = Options(GetParam());
    // Paced at a short step: each barcode here waits one, and the pace itself is tested below.
    if (!GetParam())
        options.broadcastPeriodMs = 100;
    auto server = MakeServer(nullptr, &options);
    for (const char* b : {"D1", "D2", "D3", "D4"})
        server->PushBarcode(b);
    ASSERT_TRUE(WaitUntil([&] { return server->CountQueued() == 0; }, 6000));

    auto early = Connect(*server);
    server->PushBarcode("R1");
    EXPECT_EQ(Next(*early), "R1");
    auto late = Connect(*server);
    server->PushBarcode("R2");
    EXPECT_EQ(Next(*early), "R2");
    EXPECT_EQ(Next(*late), "R2");
    // The same host again: Done and Init, a new connection.
    late->Close();
    ASSERT_TRUE(WaitUntil([&] { return server->CountConnections() == 1; }, 10000));
    auto again = Connect(*server);
    server->PushBarcode("R3");
    EXPECT_EQ(Next(*early), "R3");
    EXPECT_EQ(Next(*again), "R3");
    for (CChannelClient* c : {early.get(), again.get()})
        EXPECT_EQ(c->ReceiveFor(700), "") << "nothing twice, nothing from before";
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values(false, true));

// A client that goes while nothing is broadcast is noticed then, not at the next barcode: a
// host that calls Done and Init again and again does not grow the registry.
TEST_P(ModeTest, ClosedClientsLeaveTheRegistryWhileIdle)
{
    PortServerOptions options = Options(GetParam());
    auto server = MakeServer(nullptr, &options);
    auto staying = Connect(*server);  // first slot
    for (int i = 0; i < 20; ++i) {
        auto passing = Connect(*server);
        passing->Send(std::string("TEST\0", 5));
    }
    EXPECT_TRUE(WaitUntil([&] { return server->CountConnections() == 1; }, 20000))
        << server->CountConnections() << " connections after 20 clients came and went";
    server->PushBarcode("STAYS");
    EXPECT_EQ(Next(*staying), "STAYS");
}

// The broadcaster sleeps without a time-out while idle, and until a tick or a write deadline
// when something waits for one: a stop during each of these waits ends it at once.
struct BroadcasterWaitCase {
    const char* name;
    bool fast;
    bool barcodeWaitsForItsTick;   // paced, with a tick far away
    bool clientWaitsForDeadline;   // a client that reads nothing has barcodes waiting
};

class BroadcasterWaitTest : public ServerTest, public ::testing::WithParamInterface<BroadcasterWaitCase> {};

TEST_P(BroadcasterWaitTest, StopDuringTheWaitIsPrompt)
{
    const BroadcasterWaitCase& c = GetParam();
    PortServerOptions options = Options(c.fast);
    options.broadcastPeriodMs = c.barcodeWaitsForItsTick ? 120000 : 0;
    if (c.clientWaitsForDeadline)
        m_probe.sendBuffer = 1024;
    auto server = MakeServer(nullptr, &options);
    auto client = Connect(*server, c.clientWaitsForDeadline ? 1024 : 0);
    if (c.barcodeWaitsForItsTick) {
        server->PushBarcode("WAITS");
        EXPECT_EQ(client->ReceiveFor(500), "") << "taken before its tick";
    }
    if (c.clientWaitsForDeadline) {
        // Large barcodes the client never reads fill its buffers within a few; the rest wait.
        const std::string filler(1000, 'S');
        for (int i = 0; i < 40; ++i)
            server->PushBarcode(filler.c_str());
        ASSERT_TRUE(WaitUntil([&] { return server->CountQueued() == 0; }, 10000));
    }
    EXPECT_TRUE(addintest::Prompt(c.name, addintest::TimedMs([&] { server->Shutdown(); })));
    EXPECT_FALSE(server->WorkerWasTerminated());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BroadcasterWaitTest,
    ::testing::Values(BroadcasterWaitCase{"PacedIdle", false, false, false},
                      BroadcasterWaitCase{"FastIdle", true, false, false},
                      BroadcasterWaitCase{"PacedBarcodeWaitsForItsTick", false, true, false},
                      BroadcasterWaitCase{"FastClientWaitsForItsDeadline", true, false, true}),
    [](const ::testing::TestParamInfo<BroadcasterWaitCase>& info) { return std::string(info.param.name); });

// The end of an overflow episode is logged a second after the last drop even when nothing
// else wakes the broadcaster: here the next tick, which would take a barcode, is minutes away.
TEST_F(ServerTest, OverflowEpisodeIsLoggedWhileNothingElseHappens)
{
    std::string path = FreshLogPath("quiet_overflow.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    PortServerOptions options = Options(false);
    options.broadcastPeriodMs = 120000;
    auto server = MakeServer(&log, &options);
    for (size_t i = 0; i < CPortServer::MaxQueued + 10; ++i)
        server->PushBarcode(("N" + std::to_string(i)).c_str());
    ASSERT_TRUE(WaitUntil([&] { return !LogTexts(path).empty(); }, 30000)) << "the episode was not logged";
    EXPECT_EQ(LogTexts(path), std::vector<std::string>{"Port server: barcode queue full (1000 waiting); 10 oldest "
                                                       "barcodes dropped."});
}

TEST_F(ServerTest, BarcodesLeaveInOrderAtMostTwoASecond)
{
    auto server = MakeServer();
    auto client = Connect(*server);
    for (const char* b : {"P1", "P2", "P3", "P4"})
        server->PushBarcode(b);
    std::vector<Clock::time_point> at;
    for (const char* b : {"P1", "P2", "P3", "P4"}) {
        EXPECT_EQ(Next(*client), b);
        at.push_back(Clock::now());
    }
    // Three steps of 500 ms at least lie between the first and the last.
    EXPECT_GE(MsBetween(at.front(), at.back()), 1200.0);
}

TEST_F(ServerTest, AcceptErrorIsLoggedAndStopsAcceptingWhileClientsKeepReceiving)
{
    std::string path = FreshLogPath("accept_error.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    m_probe.failCreateAfter = 1;
    auto server = MakeServer(&log);
    auto a = Connect(*server);  // first slot
    auto b = Connect(*server);  // created
    CChannelClient c(m_port);   // its connection cannot be created
    ASSERT_TRUE(c.IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return LogTexts(path).size() >= 2; }, 3000));
    std::vector<std::string> expected{
        CSyncSockException("CProbeConnection::CreateConnection", "simulated failure").GetMessage(), kStopLine};
    EXPECT_EQ(LogTexts(path), expected);

    CChannelClient late(m_port);  // completed by the backlog, never accepted
    EXPECT_TRUE(late.IsConnected());
    server->PushBarcode("KEEP");
    EXPECT_EQ(Next(*a), "KEEP");
    EXPECT_EQ(Next(*b), "KEEP");
    EXPECT_EQ(c.ReceiveFor(800), "");
    EXPECT_EQ(late.ReceiveFor(200), "");
    EXPECT_EQ(server->CountConnections(), 2u);
    EXPECT_EQ(LogTexts(path).size(), 2u);
}

TEST_F(ServerTest, RejectedClientIsLoggedAndAcceptingGoesOn)
{
    std::string path = FreshLogPath("rejected.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    m_probe.rejectCreated = true;
    auto server = MakeServer(&log);
    auto a = Connect(*server);
    std::string rejected = CSyncSockException("CProbeConnection::OnAccepted", "rejected").GetMessage();
    for (size_t n = 1; n <= 2; ++n) {
        CChannelClient b(m_port);
        EXPECT_NE(b.WaitForEnd(3000), CChannelClient::End::TimedOut) << "a rejected client is closed";
        // The connection is destroyed before the text is logged.
        EXPECT_TRUE(WaitUntil([&] { return LogTexts(path).size() >= n; }, 3000));
        EXPECT_EQ(LogTexts(path), std::vector<std::string>(n, rejected));
    }
    server->PushBarcode("STILL");
    EXPECT_EQ(Next(*a), "STILL");
}

TEST_F(ServerTest, DestroyingTheServerEndsTheAcceptAndEveryClient)
{
    std::string path = FreshLogPath("normal_close.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    auto server = MakeServer(&log);
    std::vector<std::unique_ptr<CChannelClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Connect(*server));
        clients.back()->Send(Handshake());  // unread bytes: the close may turn into a reset
    }
    for (const char* b : {"Q1", "Q2", "Q3"})
        server->PushBarcode(b);
    EXPECT_TRUE(addintest::Prompt("server destruction with 3 clients and a waiting accept",
                                  addintest::TimedMs([&] { server.reset(); })));
    for (auto& c : clients) {
        c->ReceiveFor(0);
        EXPECT_NE(c->WaitForEnd(2000), CChannelClient::End::TimedOut);
    }
    CChannelClient after(m_port);
    EXPECT_FALSE(after.IsConnected()) << "nothing listens any more";
    EXPECT_EQ(LogTexts(path), std::vector<std::string>{}) << "a normal close is no error";
}

TEST_F(ServerTest, ServerWithoutSerialPortAcceptsAndSendsNothing)
{
    CPortServer server(kNoSerialPort, m_port, nullptr);
    EXPECT_FALSE(server.IsPortOpen());
    CChannelClient client(m_port);
    ASSERT_TRUE(WaitUntil([&] { return server.CountConnections() == 1; }, 3000));
    EXPECT_EQ(client.ReceiveFor(1500), "");
}

TEST_F(ServerTest, ReplacingTheServerFreesTheTcpPortFirst)
{
    auto server = MakeServer();
    auto old = Connect(*server);
    old->Send(Handshake());
    server->PushBarcode("OLD");
    EXPECT_EQ(Next(*old), "OLD");

    // A second server on a taken port fails and leaves the first one serving.
    EXPECT_THROW(CPortServer(kNoSerialPort, m_port, nullptr), CSyncSockException);
    server->PushBarcode("STILL");
    EXPECT_EQ(Next(*old), "STILL");

    server.reset();
    std::unique_ptr<CPortServer> replacement;
    ASSERT_NO_THROW(replacement = std::make_unique<CPortServer>(kNoSerialPort, m_port, nullptr));
    EXPECT_NE(old->WaitForEnd(2000), CChannelClient::End::TimedOut);
    CChannelClient fresh(m_port);
    ASSERT_TRUE(WaitUntil([&] { return replacement->CountConnections() == 1; }, 3000));
    replacement->PushBarcode("NEW");
    EXPECT_EQ(Next(fresh), "NEW");
}

// Hosts watch the process named for the port: the one that listens names itself, and one
// that lost the port does not hide it.
TEST_F(ServerTest, OnlyAServerThatListensNamesItsProcess)
{
    constexpr DWORD kOtherProcess = 4242;
    auto server = MakeServer();
    EXPECT_EQ(ReadServerProcess(m_port), ::GetCurrentProcessId());

    CServerProcessMark other(m_port, kOtherProcess);
    EXPECT_THROW(CPortServer(kNoSerialPort, m_port, nullptr), CSyncSockException);
    EXPECT_EQ(ReadServerProcess(m_port), kOtherProcess);
}

// A client that floods bytes and never reads: the server drains it, the others keep receiving.
TEST_F(ServerTest, FloodingClientIsDrainedAndDoesNotStallTheOthers)
{
    // Bounded buffers, so that they fill within the test: the platform grows them otherwise.
    m_probe.receiveBuffer = 32768;
    auto server = MakeServer();
    auto flooder = Connect(*server);  // first in every walk
    auto a = Connect(*server);
    auto b = Connect(*server);

    int sendBuffer = 4096;
    ::setsockopt(flooder->Get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
    u_long nonBlocking = 1;
    ::ioctlsocket(flooder->Get(), FIONBIO, &nonBlocking);
    std::atomic<bool> flooding{true};
    std::atomic<long long> sent{0};
    std::atomic<long long> firstStall{0};
    std::thread flood([&] {
        std::string chunk;
        while (chunk.size() < 4000)
            chunk += Handshake();
        while (flooding) {
            int n = ::send(flooder->Get(), chunk.data(), static_cast<int>(chunk.size()), 0);
            if (n > 0) {
                sent += n;
            } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
                if (firstStall == 0)
                    firstStall = sent.load();
                ::Sleep(5);
            } else {
                break;
            }
        }
    });

    std::vector<std::string> expected{"F1", "F2", "F3", "F4"};
    for (const std::string& x : expected)
        server->PushBarcode(x.c_str());
    for (const std::string& x : expected) {
        EXPECT_EQ(Next(*a), x);
        EXPECT_EQ(Next(*b), x);
    }
    // Unread, the flood would stop for good once the buffers are full (firstStall bytes).
    ASSERT_TRUE(WaitUntil([&] { return firstStall > 0; }, 10000));
    bool drained = WaitUntil([&] { return 2 * sent >= 5 * firstStall; }, 15000);
    flooding = false;
    flood.join();
    EXPECT_TRUE(drained) << "sent " << sent << " bytes, the buffers took " << firstStall;
    std::printf("[ figure ] flood: buffers took %lld bytes, %lld sent in all\n", firstStall.load(), sent.load());
    EXPECT_EQ(server->CountConnections(), 3u);
}

// A client that reads nothing with small buffers while the others get every barcode: its
// queue holds what its socket does not take. Destroying the server must still be quick.
TEST_F(ServerTest, DestroyingTheServerWithAClientThatReadsNothingIsQuick)
{
    m_probe.sendBuffer = 1024;
    // Paced at a short step: 30 barcodes would take 15 s at the real one.
    PortServerOptions options = Options();
    options.broadcastPeriodMs = 50;
    auto server = MakeServer(nullptr, &options);
    auto stuck = Connect(*server, 1024);  // first slot: every walk meets it first
    auto reader = Connect(*server);

    const std::string filler(1000, 'S');
    for (int i = 0; i < 30; ++i) {
        std::string barcode = std::to_string(i) + filler;
        server->PushBarcode(barcode.c_str());
        EXPECT_EQ(Next(*reader), barcode) << "the client that reads nothing held the others up";
    }

    Clock::time_point start = Clock::now();
    server->Shutdown();
    long long ms = MsSince(start);
    std::printf("[ figure ] server destruction with a client that reads nothing: %lld ms\n", ms);
    EXPECT_FALSE(server->WorkerWasTerminated());
    EXPECT_NE(reader->WaitForEnd(2000), CChannelClient::End::TimedOut);
}

DWORD WINAPI EnterAndEnd(void* section)
{
    ::EnterCriticalSection(static_cast<CRITICAL_SECTION*>(section));
    return 0;  // ends without leaving it
}

// A worker terminated inside the registry lock leaves it owned for good; Shutdown goes on.
TEST(ListenServer, ShutdownSurvivesAnOrphanedRegistryLock)
{
    uint16_t port = FreeTcpPort();
    CListenServer listener(std::make_unique<CClientConnection>(), nullptr);
    listener.StartListening("127.0.0.1", port);
    CChannelClient client(port);
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return listener.Registry().First()->PeekSocket() != 0; }, 3000));

    HANDLE orphaner = ::CreateThread(nullptr, 0, &EnterAndEnd, listener.Registry().Lock(), 0, nullptr);
    ASSERT_NE(orphaner, nullptr);
    ASSERT_EQ(::WaitForSingleObject(orphaner, 5000), WAIT_OBJECT_0);
    ::CloseHandle(orphaner);

    Clock::time_point start = Clock::now();
    listener.Shutdown();
    long long ms = MsSince(start);
    std::printf("[ figure ] shutdown over an orphaned registry lock: %lld ms\n", ms);
    EXPECT_LT(ms, 2500);
    EXPECT_EQ(listener.Registry().Count(), 1u);
    ASSERT_NE(listener.Registry().First(), nullptr);
    EXPECT_EQ(listener.Registry().First()->PeekSocket(), 0u) << "a fresh first slot";
    EXPECT_NE(client.WaitForEnd(2000), CChannelClient::End::TimedOut);
}

// Measured, not asserted: how long one broadcast takes to reach N clients on loopback.
TEST_F(ServerTest, BroadcastTimingForManyClients)
{
    for (int n : {8, 32}) {
        m_port = FreeTcpPort();
        CPortServer server(kNoSerialPort, m_port, nullptr);
        std::vector<std::unique_ptr<CChannelClient>> clients;
        for (int i = 0; i < n; ++i)
            clients.push_back(Connect(server));
        ASSERT_EQ(server.CountConnections(), static_cast<size_t>(n));

        std::vector<Clock::time_point> arrival(clients.size());
        std::vector<bool> arrived(clients.size(), false);
        Clock::time_point pushed = Clock::now();
        server.PushBarcode("TIMING");
        size_t left = clients.size();
        while (left > 0 && MsSince(pushed) < 5000) {
            fd_set set;
            FD_ZERO(&set);
            for (size_t i = 0; i < clients.size(); ++i)
                if (!arrived[i])
                    FD_SET(clients[i]->Get(), &set);
            timeval tv{1, 0};
            if (::select(0, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            Clock::time_point now = Clock::now();
            for (size_t i = 0; i < clients.size(); ++i) {
                if (!arrived[i] && FD_ISSET(clients[i]->Get(), &set)) {
                    arrived[i] = true;
                    arrival[i] = now;
                    --left;
                }
            }
        }
        ASSERT_EQ(left, 0u);
        auto [first, last] = std::minmax_element(arrival.begin(), arrival.end());
        std::printf("[ figure ] broadcast to %d clients: first to last %.2f ms (push to last %.1f ms, "
                    "including the wait for the 500 ms step)\n",
                    n, MsBetween(*first, *last), MsBetween(pushed, *last));
        for (auto& c : clients) {
            std::string text;
            EXPECT_TRUE(c->ReceiveBarcode(text, 1000));
            EXPECT_EQ(text, "TIMING");
        }
    }
}

// ---- what a real shop does to the server ------------------------------------------------------

// The listening socket comes before any serial open: a process that cannot listen never
// touches the port, and the one that listens is the one that reads.
TEST_F(ServerTest, SerialPortIsLookedForOnlyOnceTheTcpPortListens)
{
    std::atomic<int> asked{0};
    std::atomic<int> askedWhileNotListening{0};
    uint16_t port = m_port;
    SerialEntrySource source = [&, port] {
        ++asked;
        CChannelClient probe(port);
        if (!probe.IsConnected())
            ++askedWhileNotListening;
        return std::vector<SerialEntry>{{"Com1", kNoSerialPort}};
    };
    {
        CPortServer server(source, Options(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return asked >= 1; }, 3000));
    }
    EXPECT_EQ(askedWhileNotListening, 0);

    // Another program holds the TCP port: the constructor fails before any serial attempt.
    addintest::CHeldTcpPort holder(m_port);
    ASSERT_TRUE(holder.IsHeld());
    asked = 0;
    EXPECT_THROW(CPortServer(source, Options(), nullptr), CSyncSockException);
    EXPECT_EQ(asked, 0) << "a server that cannot listen opened a serial port";
}

struct ListenCase {
    const char* listenAddress;
    bool reachedOnLoopback;      // 127.0.0.1
    bool reachedOnOtherAddress;  // 127.0.0.2: another local address
};

class ListenAddressTest : public ServerTest, public ::testing::WithParamInterface<ListenCase> {};

bool Reaches(const char* address, uint16_t port)
{
    CWinsock winsock;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ::inet_addr(address);
    bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::closesocket(s);
    return connected;
}

TEST_P(ListenAddressTest, ServerListensWhereItIsTold)
{
    PortServerOptions options = Options();
    if (GetParam().listenAddress)
        options.listenAddress = GetParam().listenAddress;
    CPortServer server(FixedSerialEntry(kNoSerialPort), options, nullptr);
    EXPECT_EQ(Reaches("127.0.0.1", m_port), GetParam().reachedOnLoopback);
    EXPECT_EQ(Reaches("127.0.0.2", m_port), GetParam().reachedOnOtherAddress);
}

INSTANTIATE_TEST_SUITE_P(Table, ListenAddressTest, ::testing::Values(
    ListenCase{nullptr, true, false},  // the default: loopback only
    ListenCase{"127.0.0.1", true, false},
    ListenCase{"0.0.0.0", true, true},
    ListenCase{"127.0.0.2", false, true}));

// A flood of "barcodes" (line noise) keeps at most the bound, drops the oldest, and writes one
// line per overflow episode with the count dropped.
TEST_F(ServerTest, QueueKeepsItsBoundAndLogsEachOverflowEpisodeOnce)
{
    std::string path = FreshLogPath("overflow.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    PortServerOptions options = Options(false);
    auto server = MakeServer(&log, &options);
    const size_t bound = CPortServer::MaxQueued;
    std::vector<size_t> dropped;
    for (int episode = 0; episode < 2; ++episode) {
        for (size_t i = 0; i < bound + 500; ++i) {
            server->PushBarcode(("N" + std::to_string(i)).c_str());
            ASSERT_LE(server->CountQueued(), bound);
        }
        ASSERT_TRUE(WaitUntil([&] { return LogTexts(path).size() > static_cast<size_t>(episode); }, 5000));
        std::vector<std::string> lines = LogTexts(path);
        ASSERT_EQ(lines.size(), static_cast<size_t>(episode) + 1);
        unsigned long count = 0;
        ASSERT_EQ(std::sscanf(lines.back().c_str(),
                              "Port server: barcode queue full (1000 waiting); %lu oldest barcodes dropped.", &count), 1)
            << lines.back();
        dropped.push_back(count);
    }
    // The second flood meets a nearly full queue; a few left it between the pushes.
    EXPECT_GE(dropped[0], 490u);
    EXPECT_LE(dropped[0], 500u);
    EXPECT_GE(dropped[1], 1400u);
    EXPECT_LE(dropped[1], 1500u);

    // What is left goes out oldest first: the newest survivors of the last flood.
    auto client = Connect(*server);
    std::string first = Next(*client);
    std::string second = Next(*client);
    ASSERT_EQ(first.substr(0, 1), "N");
    EXPECT_EQ(std::stoul(second.substr(1)), std::stoul(first.substr(1)) + 1);
    std::printf("[ figure ] overflow episodes dropped %lu and %lu barcodes\n",
                static_cast<unsigned long>(dropped[0]), static_cast<unsigned long>(dropped[1]));
}

// A client that takes nothing, or takes a trickle, is dropped once no barcode has reached it
// for the deadline; meanwhile the others get every barcode in order without waiting for it, and
// new clients are accepted. Its deadline holds also while scans keep coming quicker than the
// broadcaster would look at the sockets by itself (NoneWhileScanning).
enum class SlowReader { None, Trickle, NoneWhileScanning };

DWORD DeadlineFor(SlowReader reader)
{
    return reader == SlowReader::None ? CBroadcastThread::WriteDeadlineMs : 4000;
}

class SlowClientTest : public ServerTest, public ::testing::WithParamInterface<SlowReader> {};

TEST_P(SlowClientTest, IsDroppedAfterTheDeadlineWithoutHoldingUpTheOthers)
{
    m_probe.sendBuffer = 1024;
    PortServerOptions options = Options(true);
    // The real deadline once; the trickle against a short one.
    const DWORD deadline = DeadlineFor(GetParam());
    options.writeDeadlineMs = deadline;
    auto server = MakeServer(nullptr, &options);
    auto slow = Connect(*server, 1024);  // first in every walk
    auto reader = Connect(*server);

    std::atomic<bool> trickling{GetParam() == SlowReader::Trickle};
    std::thread trickle([&] {
        char byte;
        while (trickling) {
            ::recv(slow->Get(), &byte, 1, 0);  // one byte, then a pause: never the whole barcode in time
            ::Sleep(100);
        }
    });

    // Large barcodes fill the slow client's buffers within a few.
    const std::string filler(1000, 'S');
    for (int i = 0; i < 40; ++i) {
        std::string barcode = std::to_string(i) + filler;
        server->PushBarcode(barcode.c_str());
        EXPECT_EQ(Next(*reader), barcode) << "the slow client held the others up";
    }
    Clock::time_point filled = Clock::now();

    // A new host is accepted and served while the slow client's barcodes wait.
    auto newcomer = Connect(*server);
    server->PushBarcode("NEWCOMER");
    EXPECT_EQ(Next(*reader), "NEWCOMER");
    EXPECT_EQ(Next(*newcomer), "NEWCOMER");

    int scans = 0;
    const bool dropped = WaitUntil([&] {
        if (GetParam() == SlowReader::NoneWhileScanning) {
            const std::string b = "SCAN" + std::to_string(scans++);
            server->PushBarcode(b.c_str());
            EXPECT_EQ(Next(*reader), b);
            EXPECT_EQ(Next(*newcomer), b);
        }
        return server->CountConnections() == 2;
    }, 30000);
    long long droppedMs = MsSince(filled);
    trickling = false;
    trickle.join();
    ASSERT_TRUE(dropped) << "the slow client stays";
    EXPECT_NE(slow->WaitForEnd(5000), CChannelClient::End::TimedOut);
    for (const char* b : {"AFTER1", "AFTER2"}) {
        server->PushBarcode(b);
        EXPECT_EQ(Next(*reader), b);
        EXPECT_EQ(Next(*newcomer), b);
    }
    std::printf("[ figure ] %s client dropped %lld ms after its buffers filled (deadline %lu ms)\n",
                GetParam() == SlowReader::Trickle ? "trickle-reading" : "non-reading", droppedMs,
                static_cast<unsigned long>(deadline));
    EXPECT_GE(droppedMs, static_cast<long long>(deadline) / 2) << "dropped long before its deadline";
}

INSTANTIATE_TEST_SUITE_P(Table, SlowClientTest,
                         ::testing::Values(SlowReader::None, SlowReader::Trickle, SlowReader::NoneWhileScanning));

// A client that reads slowly meets full buffers: what waits for it leaves in pieces of
// whatever its socket takes, several barcodes in one send and a barcode split anywhere, and
// still arrives whole and in order.
TEST_F(ServerTest, SlowReaderGetsEveryBarcodeWholeAndInOrder)
{
    m_probe.sendBuffer = 1024;
    PortServerOptions options = Options(true);
    auto server = MakeServer(nullptr, &options);
    auto slow = Connect(*server, 1024);
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i)
        sent.push_back(std::to_string(i) + std::string(1 + (i * 37) % 300, static_cast<char>('a' + i % 26)));
    for (const std::string& barcode : sent)
        server->PushBarcode(barcode.c_str());
    std::vector<std::string> got;
    for (size_t i = 0; i < sent.size(); ++i) {
        got.push_back(Next(*slow));
        if (got.back() == "<nothing>")
            break;
        if (i % 8 == 0)
            ::Sleep(5);  // slow, so the server finds the buffers full
    }
    EXPECT_EQ(got, sent);
}

// A client that never reads: its own queue overflows, its oldest barcodes are dropped and the
// log names it once, while every other client gets every barcode in order.
TEST_F(ServerTest, RogueClientsQueueOverflowsAndIsLoggedWhileTheOthersGetEverything)
{
    std::string path = FreshLogPath("rogue.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    m_probe.sendBuffer = 1024;
    PortServerOptions options = Options(true);
    // The real deadline is waited in SlowClientTest; here it only has to outlast the pushes.
    options.writeDeadlineMs = 6000;
    auto server = MakeServer(&log, &options);
    auto rogue = Connect(*server, 1024);
    auto a = Connect(*server);
    auto b = Connect(*server);

    const size_t count = CServerConnection::MaxQueued + 500;
    const std::string filler(100, 'R');
    std::vector<std::string> sent;
    for (size_t i = 0; i < count; ++i)
        sent.push_back(std::to_string(i) + filler);
    std::vector<std::string> got[2];
    std::vector<std::thread> readers;
    for (int n = 0; n < 2; ++n) {
        readers.emplace_back([&, n] {
            CChannelClient& c = n == 0 ? *a : *b;
            std::string text;
            while (got[n].size() < sent.size() && c.ReceiveBarcode(text, 10000))
                got[n].push_back(text);
        });
    }
    // In bursts the server's own queue takes whole.
    Clock::time_point pushing = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        server->PushBarcode(sent[i].c_str());
        if (i % 100 == 99 && !WaitUntil([&] { return server->CountQueued() == 0; }, 10000)) {
            ADD_FAILURE() << "the server's queue is not taken";
            break;
        }
    }
    std::printf("[ figure ] rogue client: %lu barcodes pushed in %lld ms (its deadline %lu ms)\n",
                static_cast<unsigned long>(count), MsSince(pushing), static_cast<unsigned long>(options.writeDeadlineMs));
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(got[0], sent);
    EXPECT_EQ(got[1], sent);

    // The episode ends when the rogue is dropped at its deadline: one line with its name.
    sockaddr_in local{};
    int length = sizeof local;
    ASSERT_EQ(::getsockname(rogue->Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::string name = "client 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " ";
    ASSERT_TRUE(WaitUntil([&] { return !LogTexts(path).empty(); }, 30000));
    std::vector<std::string> lines = LogTexts(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
    unsigned long dropped = 0;
    EXPECT_NE(std::sscanf(lines[0].c_str() + lines[0].find(" and its ") + 9, "%lu oldest", &dropped), 0);
    EXPECT_GE(dropped, count - CServerConnection::MaxQueued - 300) << lines[0];
    EXPECT_LT(dropped, count);
    std::printf("[ figure ] rogue client: %lu of %lu barcodes dropped from its queue of %lu\n", dropped,
                static_cast<unsigned long>(count), static_cast<unsigned long>(CServerConnection::MaxQueued));
    ASSERT_TRUE(WaitUntil([&] { return server->CountConnections() == 2; }, 30000));
}

// A logon storm: 128 clients connect at the same moment; all of them are accepted and served.
TEST_F(ServerTest, ManyClientsConnectingAtOnceAreAllServed)
{
    constexpr int kClients = 128;
    auto server = MakeServer();
    std::vector<SOCKET> sockets;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        sockets.push_back(s);
    }
    EXPECT_TRUE(WaitUntil([&] { return server->CountConnections() == kClients; }, 60000))
        << server->CountConnections() << " of " << kClients << " accepted";
    long long acceptedMs = MsSince(start);
    server->PushBarcode("STORM");
    int served = 0;
    for (SOCKET s : sockets) {
        u_long blocking = 0;
        ::ioctlsocket(s, FIONBIO, &blocking);
        DWORD timeout = 10000;
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        char bytes[6] = {};
        int got = 0;
        while (got < 6) {
            int n = ::recv(s, bytes + got, 6 - got, 0);
            if (n <= 0)
                break;
            got += n;
        }
        served += got == 6 && std::string(bytes, 6) == std::string("STORM\0", 6);
        ::closesocket(s);
    }
    EXPECT_EQ(served, kClients);
    std::printf("[ figure ] %d clients connecting at once: all accepted within %lld ms\n", kClients, acceptedMs);
}

// Fast delivery: every queued barcode leaves at once, in order; paced keeps one per step.
TEST_F(ServerTest, FastDeliveryDrainsTheQueueAtOnceInOrder)
{
    PortServerOptions options = Options(true);
    auto server = MakeServer(nullptr, &options);
    auto client = Connect(*server);
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i)
        sent.push_back("F" + std::to_string(i));
    Clock::time_point start = Clock::now();
    for (const std::string& b : sent)
        server->PushBarcode(b.c_str());
    std::vector<std::string> got;
    std::string text;
    while (got.size() < sent.size() && client->ReceiveBarcode(text, 3000))
        got.push_back(text);
    long long ms = MsSince(start);
    EXPECT_EQ(got, sent);
    // Paced, 200 barcodes take 100 s; a tenth of that says the queue was drained at once.
    EXPECT_LT(ms, 10000);
    std::printf("[ figure ] fast: 200 barcodes pushed to received in %lld ms\n", ms);
}

// Fast delivery: the new server takes its first steps at once, not after its periods. The
// period here is longer than Next waits, so a server that waited for it fails.
TEST_F(ServerTest, FastServerServesItsFirstClientAtOnce)
{
    PortServerOptions options = Options(true);
    options.broadcastPeriodMs = 120000;
    auto server = MakeServer(nullptr, &options);
    Clock::time_point start = Clock::now();
    auto client = Connect(*server);
    server->PushBarcode("FIRST");
    EXPECT_EQ(Next(*client), "FIRST");
    std::printf("[ figure ] fast: start to first barcode %lld ms (paced would wait its 120 s period)\n", MsSince(start));
}

// SessionPorts=1: the look-ups stand in for another session's or user's process (under Wine
// every process has one session and one user). A refused client is closed and logged once
// for its process, however often it comes; an admitted one is served.
struct SessionCase {
    const char* name;
    bool otherSession;
    bool otherUser;
    const char* verdict;  // in the log line; null: served
};

class SessionPortsTest : public ServerTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionPortsTest, RefusesWhatTheLookUpsRefuse)
{
    const SessionCase& c = GetParam();
    // The check asks for this process first, then for the peer: alternate answers make the
    // peer differ where the case says so.
    auto calls = std::make_shared<std::atomic<unsigned>>(0);
    PortServerOptions options = Options();
    options.ownSessionOnly = true;
    options.peerLookups.sessionOf = [c, calls](DWORD, DWORD* session) {
        *session = c.otherSession && (calls->fetch_add(1) % 2) ? 2 : 1;
        return true;
    };
    auto userCalls = std::make_shared<std::atomic<unsigned>>(0);
    options.peerLookups.userOf = [c, userCalls](DWORD, std::string* user) {
        *user = c.otherUser && (userCalls->fetch_add(1) % 2) ? "S-1-5-21-2" : "S-1-5-21-1";
        return true;
    };
    std::string path = FreshLogPath("session.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    CPortServer server(FixedSerialEntry(kNoSerialPort), options, &log);
    for (int attempt = 0; attempt < 2; ++attempt) {
        CChannelClient client(m_port);
        ASSERT_TRUE(client.IsConnected());
        // Used at once, as a host does with its handshake: Wine names the owner only then.
        ASSERT_TRUE(client.Send(std::string("TEST\0", 5)));
        if (!c.verdict) {
            ASSERT_TRUE(WaitUntil([&] { return server.CountConnections() >= 1; }, 20000));
            server.PushBarcode("OWN");
            EXPECT_EQ(Next(client), "OWN");
            EXPECT_EQ(LogTexts(path), std::vector<std::string>{});
            return;
        }
        EXPECT_NE(client.WaitForEnd(20000), CChannelClient::End::TimedOut) << "a refused client is closed";
    }
    std::vector<std::string> texts = LogTexts(path);
    ASSERT_EQ(texts.size(), 1u) << "one line per process, not per attempt";
    EXPECT_NE(texts[0].find("refused the connection of process " + std::to_string(::GetCurrentProcessId()) + " (" +
                            c.verdict + ")"),
              std::string::npos)
        << texts[0];
}

INSTANTIATE_TEST_SUITE_P(Table, SessionPortsTest,
                         ::testing::Values(SessionCase{"SameSessionAndUser", false, false, nullptr},
                                           SessionCase{"OtherSession", true, false, "another session"},
                                           SessionCase{"OtherUser", false, true, "another user"}),
                         [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

// Under Wine the TCP table names a host's process only once the host has used its socket;
// such a client waits aside for its owner while the server accepts and serves every other.
// The table here names only the clients the test has shown.
TEST_F(ServerTest, AClientWaitingForItsOwnerHoldsUpNoOther)
{
    struct Shown {
        std::mutex lock;
        std::vector<uint16_t> ports;
    };
    auto shown = std::make_shared<Shown>();
    const uint16_t serverPort = static_cast<uint16_t>(m_port);
    PortServerOptions options = Options(true);
    options.ownSessionOnly = true;
    options.unknownOwnerWaitMs = 600000;  // far beyond every wait below: it is never refused here
    options.peerLookups.sessionOf = [](DWORD, DWORD* session) {
        *session = 1;
        return true;
    };
    options.peerLookups.userOf = [](DWORD, std::string* user) {
        *user = "S-1-5-21-1";
        return true;
    };
    options.peerLookups.tcpTable = [shown, serverPort] {
        std::vector<TcpOwnerRow> rows = ReadTcpTable();
        std::lock_guard<std::mutex> hold(shown->lock);
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const TcpOwnerRow& r) {
                                      return r.remote.port == serverPort &&
                                             std::find(shown->ports.begin(), shown->ports.end(), r.local.port) ==
                                                 shown->ports.end();
                                  }),
                   rows.end());
        return rows;
    };
    auto show = [shown](const CChannelClient& client) {
        sockaddr_in local{};
        int length = sizeof local;
        ASSERT_EQ(::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        std::lock_guard<std::mutex> hold(shown->lock);
        shown->ports.push_back(ntohs(local.sin_port));
    };
    std::string path = FreshLogPath("owner-wait.log");
    CLogFile log(nullptr, 0);
    log.SetPath(path.c_str(), 64);
    CPortServer server(FixedSerialEntry(kNoSerialPort), options, &log);

    // Both used at once, as hosts do with their handshake: Wine names an owner only then.
    CChannelClient waiting(m_port);
    ASSERT_TRUE(waiting.IsConnected());
    ASSERT_TRUE(waiting.Send(std::string("TEST\0", 5)));
    CChannelClient other(m_port);
    ASSERT_TRUE(other.IsConnected());
    ASSERT_TRUE(other.Send(std::string("TEST\0", 5)));
    show(other);
    ASSERT_TRUE(WaitUntil([&] { return server.CountConnections() >= 1; }, 20000))
        << "a client with a known owner waits behind one without";
    server.PushBarcode("OTHER-ONLY");
    EXPECT_EQ(Next(other), "OTHER-ONLY");
    EXPECT_EQ(server.CountConnections(), 1u);
    EXPECT_EQ(waiting.WaitForEnd(100), CChannelClient::End::TimedOut) << "the waiting client was closed";

    // Its owner named, the waiting client is served from then on.
    show(waiting);
    ASSERT_TRUE(WaitUntil([&] { return server.CountConnections() >= 2; }, 20000));
    server.PushBarcode("BOTH");
    EXPECT_EQ(Next(waiting), "BOTH");
    EXPECT_EQ(Next(other), "BOTH");
    EXPECT_EQ(LogTexts(path), std::vector<std::string>{});
}

}  // namespace
