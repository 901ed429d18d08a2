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

    PortServerOptions Options(bool fast = false, DWORD replayWindowMs = PortServerOptions().replayWindowMs) const
    {
        PortServerOptions options;
        options.tcpPort = m_port;
        options.fastDelivery = fast;
        options.replayWindowMs = replayWindowMs;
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

    // Connects a client and waits until the server has registered it.
    std::unique_ptr<CChannelClient> Connect(CPortServer& server, int rcvBuf = 0)
    {
        size_t before = server.CountConnections();
        size_t acceptedBefore = m_probe.Accepted().size();
        auto client = std::make_unique<CChannelClient>(m_port, rcvBuf);
        EXPECT_TRUE(client->IsConnected());
        // The first slot has its socket a moment before its OnAccepted has run.
        EXPECT_TRUE(WaitUntil([&] {
            return server.CountConnections() > before && (!m_probed || m_probe.Accepted().size() > acceptedBefore);
        }, 3000));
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
    EXPECT_EQ(m_probe.created, 0);
    auto b = Connect(*server);
    ASSERT_EQ(m_probe.Accepted().size(), 2u);
    EXPECT_NE(m_probe.Accepted()[1], m_firstSlot);
    EXPECT_EQ(m_probe.created, 1);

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

TEST_F(ServerTest, GoneClientsAreDroppedAtAFailedWriteAndTheFirstSlotIsReused)
{
    PortServerOptions noReplay = Options(false, 0);
    auto server = MakeServer(nullptr, &noReplay);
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

// Barcodes broadcast while no client is registered: dropped, except within the start-up
// window, where a client registered late (a host reconnecting after a takeover) gets them.
struct LateClientCase {
    DWORD replayWindowMs;
    std::vector<std::string> expected;
};

class LateClientTest : public ServerTest, public ::testing::WithParamInterface<LateClientCase> {};

TEST_P(LateClientTest, GetsWhatWasBroadcastBeforeItOnlyWithinTheStartupWindow)
{
    PortServerOptions options = Options(false, GetParam().replayWindowMs);
    auto server = MakeServer(nullptr, &options);
    for (const char* b : {"D1", "D2", "D3", "D4"})
        server->PushBarcode(b);
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return server->CountQueued() == 0; }, 6000));
    long long ms = MsSince(start);
    EXPECT_GE(ms, 1000) << "one barcode per 500 ms step";
    std::printf("[ figure ] 4 barcodes broadcast to nobody in %lld ms\n", ms);

    auto client = Connect(*server);
    server->PushBarcode("MARK");
    std::vector<std::string> got;
    while (got.size() < GetParam().expected.size())
        got.push_back(Next(*client));
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(client->ReceiveFor(700), "") << "nothing twice";
}

INSTANTIATE_TEST_SUITE_P(Table, LateClientTest, ::testing::Values(
    LateClientCase{0, {"MARK"}},
    LateClientCase{30000, {"D1", "D2", "D3", "D4", "MARK"}}));

// A client registered before a barcode gets it once, in the walk; one registered after it gets
// it from the start-up replay, before the next one.
TEST_F(ServerTest, StartupReplayGivesEveryClientEachBarcodeOnce)
{
    PortServerOptions options = Options(true, 30000);
    auto server = MakeServer(nullptr, &options);
    auto early = Connect(*server);
    server->PushBarcode("R1");
    EXPECT_EQ(Next(*early), "R1");
    auto late = Connect(*server);
    server->PushBarcode("R2");
    EXPECT_EQ(Next(*early), "R2");
    EXPECT_EQ(Next(*late), "R1");
    EXPECT_EQ(Next(*late), "R2");
    auto later = Connect(*server);
    server->PushBarcode("R3");
    for (CChannelClient* c : {early.get(), late.get()})
        EXPECT_EQ(Next(*c), "R3");
    for (const char* b : {"R1", "R2", "R3"})
        EXPECT_EQ(Next(*later), b);
    for (CChannelClient* c : {early.get(), late.get(), later.get()})
        EXPECT_EQ(c->ReceiveFor(600), "") << "nothing twice";
}

// The window a new server gets by default (what the add-in's servers run with): a host that
// comes back soon after the start gets what went out before it, one after the window does not.
TEST_F(ServerTest, StartupReplayAtTheRealDefaultWindow)
{
    const long long window = PortServerOptions().replayWindowMs;
    PortServerOptions options = Options(true);
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        Clock::time_point started = Clock::now();
        auto server = MakeServer(nullptr, &options);
        server->PushBarcode("EARLY");
        ASSERT_TRUE(WaitUntil([&] { return server->CountQueued() == 0; }, 20000));
        auto soon = Connect(*server);
        // A machine too loaded to come back well within the window cannot tell: once more.
        if (MsSince(started) >= window / 2 && attempt < 3)
            continue;
        ASSERT_LT(MsSince(started), window) << "came back too late to tell, three times";
        EXPECT_EQ(Next(*soon), "EARLY");
        ASSERT_TRUE(WaitUntil([&] { return MsSince(started) > window + 500; }, static_cast<int>(window) + 5000));
        auto late = Connect(*server);
        server->PushBarcode("AFTER");
        EXPECT_EQ(Next(*late), "AFTER") << "a replay after the window";
        EXPECT_EQ(Next(*soon), "AFTER");
        break;
    }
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
    auto server = MakeServer();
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

// A client that reads nothing with small buffers: the broadcaster ends up waiting in a write
// while it holds the registry lock. Destroying the server must still be quick.
TEST_F(ServerTest, DestroyingTheServerWithAStuckWriteIsQuick)
{
    m_probe.sendBuffer = 1024;
    auto server = MakeServer();
    auto stuck = Connect(*server, 1024);  // first slot: every walk meets it first
    auto reader = Connect(*server);

    const std::string filler(1000, 'S');
    bool isStuck = false;
    for (int i = 0; i < 30 && !isStuck; ++i) {
        std::string barcode = std::to_string(i) + filler;
        server->PushBarcode(barcode.c_str());
        std::string text;
        isStuck = !reader->ReceiveBarcode(text, 2000);
        if (!isStuck) {
            EXPECT_EQ(text, barcode);
        }
    }
    ASSERT_TRUE(isStuck) << "the write to the client that reads nothing never blocked";

    Clock::time_point start = Clock::now();
    server->Shutdown();
    long long ms = MsSince(start);
    std::printf("[ figure ] server destruction with a stuck write: %lld ms\n", ms);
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
    PortServerOptions options = Options(false, 0);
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

// A client that takes nothing, or takes a trickle, is dropped after the whole-write deadline;
// the other clients get each barcode late at most once, and new clients are accepted while the
// broadcaster waits. The non-reading client meets the real deadline; the trickling one a short
// one, so that the run does not wait the real one twice.
enum class SlowReader { None, Trickle };

DWORD DeadlineFor(SlowReader reader)
{
    return reader == SlowReader::None ? CBroadcastThread::WriteDeadlineMs : 4000;
}

class SlowClientTest : public ServerTest, public ::testing::WithParamInterface<SlowReader> {};

TEST_P(SlowClientTest, IsDroppedAfterTheDeadlineWithoutHoldingUpTheOthers)
{
    m_probe.sendBuffer = 1024;
    PortServerOptions options = Options(true, 0);
    const DWORD deadline = DeadlineFor(GetParam());
    if (deadline != CBroadcastThread::WriteDeadlineMs)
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
    Clock::time_point stuckAt{};
    bool stuck = false;
    for (int i = 0; i < 40 && !stuck; ++i) {
        std::string barcode = std::to_string(i) + filler;
        server->PushBarcode(barcode.c_str());
        std::string text;
        stuck = !reader->ReceiveBarcode(text, 1500);
        stuckAt = Clock::now();
        if (!stuck) {
            EXPECT_EQ(text, barcode);
        }
    }
    ASSERT_TRUE(stuck) << "the writes to the slow client never blocked";

    // While the broadcaster waits on the slow client, a new host is accepted at once.
    Clock::time_point connecting = Clock::now();
    auto newcomer = Connect(*server);
    long long acceptMs = MsSince(connecting);
    // Against the real deadline (the short one leaves too little room to tell on a loaded machine).
    if (deadline == CBroadcastThread::WriteDeadlineMs) {
        EXPECT_LT(acceptMs, static_cast<long long>(deadline) / 2) << "the accept waited for the write";
    }

    std::string text;
    ASSERT_TRUE(reader->ReceiveBarcode(text, static_cast<int>(deadline) + 20000)) << "the others were held up for good";
    long long heldMs = MsSince(stuckAt);
    ASSERT_TRUE(WaitUntil([&] { return server->CountConnections() == 2; }, 5000)) << "the slow client stays";
    trickling = false;
    trickle.join();

    // From now on nobody waits.
    for (const char* b : {"AFTER1", "AFTER2"}) {
        server->PushBarcode(b);
        Clock::time_point pushed = Clock::now();
        EXPECT_EQ(Next(*reader), b);
        // Well below the deadline: no write waits any more.
        EXPECT_LT(MsSince(pushed), static_cast<long long>(deadline) / 2);
    }
    std::printf("[ figure ] %s client: others held %lld ms (deadline %lu ms), accept during the wait %lld ms\n",
                GetParam() == SlowReader::None ? "non-reading" : "trickle-reading", heldMs,
                static_cast<unsigned long>(deadline), acceptMs);
    // Held from the moment the reader missed its barcode (within 1.5 s of the push) until the
    // deadline: at least a quarter of it.
    EXPECT_GE(heldMs, static_cast<long long>(deadline) / 4) << "dropped long before its deadline";
}

INSTANTIATE_TEST_SUITE_P(Table, SlowClientTest, ::testing::Values(SlowReader::None, SlowReader::Trickle));

// Fast delivery: every queued barcode leaves at once, in order; paced keeps one per step.
TEST_F(ServerTest, FastDeliveryDrainsTheQueueAtOnceInOrder)
{
    PortServerOptions options = Options(true, 0);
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
    PortServerOptions options = Options(true, 0);
    options.broadcastPeriodMs = 120000;
    auto server = MakeServer(nullptr, &options);
    Clock::time_point start = Clock::now();
    auto client = Connect(*server);
    server->PushBarcode("FIRST");
    EXPECT_EQ(Next(*client), "FIRST");
    std::printf("[ figure ] fast: start to first barcode %lld ms (paced would wait its 120 s period)\n", MsSince(start));
}

}  // namespace
