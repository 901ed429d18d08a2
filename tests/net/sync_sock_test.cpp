// The synchronous socket over real loopback TCP connections.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "net/SyncSock.h"
#include "runtime/Thread.h"
#include "tests/support/AddInTestSupport.h"
#include "tests/support/Prompt.h"

namespace {

constexpr DWORD kDeadlineMs = 5000;

ULONGLONG Now() { return ::GetTickCount64(); }

using addintest::FreeTcpPort;
using addintest::LocalPort;

std::string Thrown(const std::function<void()>& op)
{
    try {
        op();
    } catch (const CSyncSockException& e) {
        return e.GetMessage();
    }
    return "(nothing thrown)";
}

u_long Pending(SOCKET s)
{
    u_long n = 0;
    ioctlsocket(s, FIONREAD, &n);
    return n;
}

bool ReadableWithin(SOCKET s, DWORD ms) { return addintest::WaitReadable(s, ms) == 1; }

class Listening : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener.Create();
        listener.Bind(CSockAddr("127.0.0.1", 0));
        listener.Listen();
        port = LocalPort(listener.GetSocket());
    }
    CSockAddr Address() const { return CSockAddr("127.0.0.1", port); }

    CSyncSock listener;
    uint16_t port = 0;
};

class Connected : public Listening {
protected:
    void SetUp() override
    {
        Listening::SetUp();
        client.Create();
        client.Connect(Address());
        ASSERT_TRUE(listener.Accept(server, peer));
    }
    // Receives exactly `size` bytes on `sock` or fails the test.
    std::string ReceiveAll(CSyncSock& sock, size_t size)
    {
        std::string got;
        char buffer[4096];
        while (got.size() < size) {
            int32_t n = 0;
            sock.Receive(buffer, static_cast<int32_t>(std::min(sizeof buffer, size - got.size())), n, 5);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    CSyncSock client, server;
    CSockAddr peer;
};

TEST(SyncSockWithoutSocket, EveryOperationThrowsNotOpen)
{
    char data[8] = "TEST";
    const CSockAddr address("127.0.0.1", 1);
    struct Case {
        const char* where;
        std::function<void(CSyncSock&, int32_t&)> op;
    } cases[] = {
        {"Bind", [&](CSyncSock& s, int32_t&) { s.Bind(address); }},
        {"Listen", [&](CSyncSock& s, int32_t&) { s.Listen(); }},
        {"Connect", [&](CSyncSock& s, int32_t&) { s.Connect(address); }},
        {"Send", [&](CSyncSock& s, int32_t& n) { s.Send(data, 5, n, 1); }},
        {"Write", [&](CSyncSock& s, int32_t& n) { s.Write(data, 5, n, 1); }},
        {"Receive", [&](CSyncSock& s, int32_t& n) { s.Receive(data, sizeof data, n, 1); }},
        {"Accept", [&](CSyncSock& s, int32_t&) {
             CSyncSock target;
             CSockAddr peer;
             s.Accept(target, peer);
         }},
    };
    for (const Case& c : cases) {
        for (bool closed : {false, true}) {
            SCOPED_TRACE(std::string(c.where) + (closed ? " after Close" : " never created"));
            CSyncSock s;
            if (closed) {
                s.Create();
                s.Close();
            }
            int32_t n = 77;
            EXPECT_EQ(Thrown([&] { c.op(s, n); }), std::string("Error (CSyncSock::") + c.where + "): Не открыт сокет.");
            EXPECT_EQ(s.LastError(), -1);
            if (n != 77) {
                EXPECT_EQ(n, 0);  // the counts are cleared before the check
            }
        }
    }
}

TEST(SyncSockWithoutSocket, QuietOperations)
{
    CSyncSock s;
    EXPECT_EQ(s.LastError(), 0);
    s.Close();
    s.Close();
    EXPECT_EQ(s.GetSocket(), 0u);
    EXPECT_EQ(s.PeekSocket(), 0u);
    EXPECT_EQ(s.DiscardInput(), 0u);
    EXPECT_EQ(s.LastError(), 0);
}

TEST(SyncSock, RefusedConnectGives10061AndSuccessDoesNotResetIt)
{
    CSyncSock s;
    s.Create();
    EXPECT_EQ(Thrown([&] { s.Connect(CSockAddr("127.0.0.1", FreeTcpPort())); }),
              "Error (CSyncSock::Connect): #10061   Connection refused.");
    EXPECT_EQ(s.LastError(), 10061);
    EXPECT_NE(s.PeekSocket(), 0u);  // a failure does not close the socket

    CSyncSock listener;
    listener.Create();
    listener.Bind(CSockAddr(0x7F000001u, 0));
    listener.Listen();
    s.Create();
    s.Connect(CSockAddr("127.0.0.1", LocalPort(listener.GetSocket())));
    EXPECT_EQ(s.LastError(), 10061);
}

TEST_F(Listening, BindOnATakenPortGives10048)
{
    CSyncSock other;
    other.Create();
    EXPECT_EQ(Thrown([&] { other.Bind(Address()); }), "Error (CSyncSock::Bind): #10048   Address already in use.");
    EXPECT_EQ(other.LastError(), 10048);
}

TEST_F(Listening, AcceptTellsThePeersAddress)
{
    CSyncSock client, server;
    client.Create();
    client.Connect(Address());
    CSockAddr peer;
    ASSERT_TRUE(listener.Accept(server, peer));
    EXPECT_NE(server.PeekSocket(), 0u);
    EXPECT_NE(server.PeekSocket(), INVALID_SOCKET);
    EXPECT_EQ(peer.addr.sin_family, AF_INET);
    EXPECT_EQ(peer.addr.sin_addr.s_addr, htonl(0x7F000001u));
    EXPECT_EQ(ntohs(peer.addr.sin_port), LocalPort(client.GetSocket()));
}

TEST_F(Listening, AcceptIntoATargetThatHoldsASocketAcceptsNothing)
{
    CSyncSock client;
    client.Create();
    client.Connect(Address());
    CSyncSock target;
    target.Create();
    SOCKET held = target.PeekSocket();
    CSockAddr peer;
    EXPECT_EQ(Thrown([&] { listener.Accept(target, peer); }),
              "Error (CSyncSock::Accept): Сокет переданного объекта для соединения не создан.");
    EXPECT_EQ(listener.LastError(), 0);
    EXPECT_EQ(target.PeekSocket(), held);
    // The pending connection is still there for a proper target.
    CSyncSock fresh;
    EXPECT_TRUE(listener.Accept(fresh, peer));
}

TEST(SyncSock, AcceptOnASocketThatDoesNotListenReturnsFalse)
{
    CSyncSock notListening;
    notListening.Create();
    notListening.Bind(CSockAddr("127.0.0.1", 0));
    CSyncSock target;
    CSockAddr peer;
    ULONGLONG t = Now();
    EXPECT_FALSE(notListening.Accept(target, peer));
    EXPECT_LT(Now() - t, 2000u);
    EXPECT_EQ(target.PeekSocket(), INVALID_SOCKET);
    // The invalid value counts as a socket: the same target is refused next time.
    EXPECT_EQ(Thrown([&] { notListening.Accept(target, peer); }),
              "Error (CSyncSock::Accept): Сокет переданного объекта для соединения не создан.");
}

TEST_F(Connected, ZeroSecondTimeOutPollsOnce)
{
    char buffer[16];
    int32_t n = -5;
    std::string message;
    long long zero = addintest::TimedMs([&] { message = Thrown([&] { server.Receive(buffer, sizeof buffer, n, 0); }); });
    // One poll: back before a one-second time-out would be, however loaded the machine.
    std::string oneSecond;
    int32_t ignored = 0;
    long long one = addintest::TimedMs([&] { oneSecond = Thrown([&] { server.Receive(buffer, sizeof buffer, ignored, 1); }); });
    EXPECT_LT(zero, one) << oneSecond;
    EXPECT_EQ(message.rfind("Error (CSyncSock::Receive): ", 0), 0u) << message;
    EXPECT_EQ(n, 0);

    int32_t sent = 0;
    client.Send("abc", 3, sent, 0);  // writable at once
    EXPECT_EQ(sent, 3);
    ASSERT_TRUE(ReadableWithin(server.PeekSocket(), kDeadlineMs));
    server.Receive(buffer, sizeof buffer, n, 0);
    EXPECT_EQ(std::string(buffer, n), "abc");
}

TEST_F(Connected, ReceiveTimesOutAfterItsSeconds)
{
    char buffer[16];
    int32_t n = 0;
    ULONGLONG t = Now();
    std::string message = Thrown([&] { server.Receive(buffer, sizeof buffer, n, 1); });
    ULONGLONG took = Now() - t;
    EXPECT_EQ(message.rfind("Error (CSyncSock::Receive): ", 0), 0u) << message;
    EXPECT_GE(took, 900u);
    // Its own second, not the 10 s the channel uses elsewhere.
    EXPECT_LT(took, 10000u);
}

// A quiet connection is not a broken one: the time-out records 0 even when an earlier call on
// this thread left a platform error behind, so the client keeps the connection.
TEST_F(Connected, TimeOutRecordsZeroNotAStaleError)
{
    WSASetLastError(WSAECONNRESET);
    char buffer[16];
    int32_t n = 0;
    std::string message = Thrown([&] { server.Receive(buffer, sizeof buffer, n, 0); });
    EXPECT_EQ(message, "Error (CSyncSock::Receive): #00000   Ошибок нет.");
    EXPECT_EQ(server.LastError(), 0);
}

TEST_F(Connected, SendIsOneCallAndReportsWhatItTook)
{
    int32_t sent = 0;
    client.Send("TEST", 5, sent, 10);
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(ReceiveAll(server, 5), std::string("TEST", 5));
}

TEST_F(Connected, ReceiveAfterThePeerClosedReturnsZero)
{
    client.Close();
    char buffer[16];
    int32_t n = -5;
    server.Receive(buffer, sizeof buffer, n, 5);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(server.LastError(), 0);
}

TEST_F(Connected, SendTakesOnePieceAndWriteDeliversTheRestInOrder)
{
    // A blocking send hands over everything at once here; a small send buffer on a socket
    // that does not block makes each send take only what fits, so Write has to go round.
    int small = 4096;
    setsockopt(client.PeekSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    u_long noBlock = 1;
    ioctlsocket(client.PeekSocket(), FIONBIO, &noBlock);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);

    // Nobody reads yet: one Send takes a piece and reports its size.
    int32_t sent = 0;
    client.Send(data.data(), static_cast<int32_t>(data.size()), sent, 10);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(data.size()));

    std::string got;
    std::thread reader([&] {
        char buffer[997];
        for (int reads = 0; got.size() < data.size(); ++reads) {
            int32_t n = 0;
            try {
                server.Receive(buffer, sizeof buffer, n, 10);
            } catch (const CSyncSockException&) {
                break;
            }
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
            if (reads % 64 == 0)
                ::Sleep(1);  // a slow reader, so the writer meets full buffers
        }
    });
    int32_t written = -1;
    std::string message = Thrown([&] {
        client.Write(data.data() + sent, static_cast<int32_t>(data.size()) - sent, written, 10);
    });
    reader.join();
    EXPECT_EQ(message, "(nothing thrown)");
    EXPECT_EQ(written, static_cast<int32_t>(data.size()) - sent);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// Receives select the socket's read events once and then only receive; a write that had to
// wait for room selects other events meanwhile, and the receive after it must wake on data
// again rather than sleep to its deadline. Each round the peer answers only once it has taken
// the whole write, so the answer often comes while the receive already waits.
TEST_F(Connected, ReceiveAfterAWriteThatWaitedForRoomWakesOnData)
{
    int small = 4096;
    setsockopt(client.PeekSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    const std::string data(256 * 1024, 'W');
    const int rounds = 8;
    // The client's first receive selects its read events.
    int32_t n = 0;
    server.Send("hello", 5, n, 5);
    ASSERT_EQ(ReceiveAll(client, 5), "hello");
    std::thread peer([&] {
        Thrown([&] {
            for (int round = 0; round < rounds; ++round) {
                if (ReceiveAll(server, data.size()).size() != data.size())
                    return;
                const std::string answer = "R" + std::to_string(round);
                int32_t sent = 0;
                server.Send(answer.data(), static_cast<int32_t>(answer.size()), sent, 5);
            }
        });
    });
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        int32_t written = 0;
        std::string message = Thrown([&] {
            client.Write(data.data(), static_cast<int32_t>(data.size()), written, 10);
        });
        ASSERT_EQ(message, "(nothing thrown)");
        const std::string answer = "R" + std::to_string(round);
        std::string got;
        message = Thrown([&] { got = ReceiveAll(client, answer.size()); });
        EXPECT_EQ(message, "(nothing thrown)");
        if (got != answer) {
            ADD_FAILURE() << "got '" << got << "'";
            break;
        }
    }
    client.Close();
    peer.join();
}

TEST_F(Connected, WriteOfNothingSendsNothing)
{
    int32_t written = -1;
    client.Write("", 0, written, 1);
    EXPECT_EQ(written, 0);
    client.Write("x", 1, written, 1);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(ReceiveAll(server, 1), "x");
    EXPECT_EQ(Pending(server.PeekSocket()), 0u);
}

TEST_F(Connected, CloseTwice)
{
    client.Close();
    client.Close();
    EXPECT_EQ(client.PeekSocket(), 0u);
    EXPECT_EQ(client.LastError(), 0);
    char buffer[4];
    int32_t n = -5;
    server.Receive(buffer, sizeof buffer, n, 5);
    EXPECT_EQ(n, 0);
}

TEST_F(Connected, CreateAgainClosesTheFirstSocket)
{
    client.Create();
    EXPECT_NE(client.PeekSocket(), 0u);
    char buffer[4];
    int32_t n = -5;
    server.Receive(buffer, sizeof buffer, n, 5);
    EXPECT_EQ(n, 0);  // the first connection's peer sees its end

    client.Connect(Address());
    CSyncSock second;
    ASSERT_TRUE(listener.Accept(second, peer));
    int32_t sent = 0;
    client.Send("hi", 2, sent, 5);
    EXPECT_EQ(ReceiveAll(second, 2), "hi");
}

TEST_F(Connected, DiscardInputDropsAtMost64KiBPerCallWithoutWaiting)
{
    EXPECT_EQ(server.DiscardInput(), 0u);  // nothing there: returns at once

    const size_t total = 200000;
    std::string data(total, 'd');
    std::thread writer([&] {
        int32_t written = 0;
        try {
            client.Write(data.data(), static_cast<int32_t>(total), written, 10);
        } catch (const CSyncSockException&) {
        }
    });
    size_t dropped = 0;
    ULONGLONG deadline = Now() + 10000;
    while (dropped < total && Now() < deadline) {
        u_long before = Pending(server.PeekSocket());
        size_t n = server.DiscardInput();
        EXPECT_LE(n, 65536u);
        if (before >= 65536) {
            EXPECT_EQ(n, 65536u);
        }
        dropped += n;
        if (n == 0)
            ReadableWithin(server.PeekSocket(), 50);
    }
    writer.join();
    EXPECT_EQ(dropped, total);
    EXPECT_EQ(server.DiscardInput(), 0u);

    // Input left before the peer's end is dropped; the end itself is still seen by Receive.
    int32_t sent = 0;
    client.Send("tail", 4, sent, 5);
    client.Close();
    ASSERT_TRUE(ReadableWithin(server.PeekSocket(), kDeadlineMs));
    deadline = Now() + kDeadlineMs;
    size_t tail = 0;
    while (tail < 4 && Now() < deadline) {
        tail += server.DiscardInput();
        if (tail < 4)
            ReadableWithin(server.PeekSocket(), 50);
    }
    EXPECT_EQ(tail, 4u);
    char buffer[4];
    int32_t n = -5;
    server.Receive(buffer, sizeof buffer, n, 5);
    EXPECT_EQ(n, 0);
}

// A worker that runs one socket operation in its Step and records what it threw.
class CSockWorker : public CPeriodicThread {
public:
    explicit CSockWorker(std::function<void()> body) : CPeriodicThread(10), m_body(std::move(body)) {}
    ~CSockWorker() override { Stop(); }
    void Step() override
    {
        entered.Set();
        try {
            m_body();
            message = "(nothing thrown)";
        } catch (const CSyncSockException& e) {
            message = e.GetMessage();
        }
        done.Set();
        RequestStop();
    }
    CEvent entered{true, false};
    CEvent done{true, false};
    std::string message;  // read after `done`

private:
    std::function<void()> m_body;
};

// A worker waiting in an accept on `listener`, inside its step.
std::unique_ptr<CSockWorker> WaitingInAccept(CSyncSock& listener)
{
    auto w = std::make_unique<CSockWorker>([&listener] {
        CSyncSock target;
        CSockAddr peer;
        listener.Accept(target, peer);
    });
    w->Start();
    EXPECT_EQ(::WaitForSingleObject(w->entered.Get(), kDeadlineMs), WAIT_OBJECT_0);
    return w;
}

TEST_F(Connected, ReceiveInAWorkerEndsOnStop)
{
    CSockWorker w([&] {
        char buffer[16];
        int32_t n = 0;
        server.Receive(buffer, sizeof buffer, n, 30);
    });
    w.Start();
    ASSERT_EQ(::WaitForSingleObject(w.entered.Get(), kDeadlineMs), WAIT_OBJECT_0);
    EXPECT_TRUE(addintest::Prompt("stop of a blocked worker", addintest::TimedMs([&] { w.Stop(); })));
    EXPECT_EQ(w.LastExitCode(), 0u);  // ended, not terminated
    ASSERT_TRUE(w.done.IsSet());
    EXPECT_EQ(w.message, "Error (CSyncSock::Receive): #10004   Interrupted system call.");
    EXPECT_EQ(server.LastError(), 10004);
    EXPECT_NE(server.PeekSocket(), 0u);
}

TEST_F(Connected, WriteInAWorkerWaitingForRoomEndsOnStop)
{
    // The peer never reads: once the small buffers are full the wait for room blocks.
    int small = 4096;
    setsockopt(client.PeekSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    u_long noBlock = 1;
    ioctlsocket(client.PeekSocket(), FIONBIO, &noBlock);
    std::string data(4 << 20, 'w');
    std::atomic<int32_t> written{-1};
    CSockWorker w([&] {
        int32_t n = 0;
        try {
            client.Write(data.data(), static_cast<int32_t>(data.size()), n, 30);
        } catch (...) {
            written = n;
            throw;
        }
    });
    w.Start();
    ASSERT_EQ(::WaitForSingleObject(w.entered.Get(), kDeadlineMs), WAIT_OBJECT_0);
    EXPECT_TRUE(addintest::Prompt("stop of a blocked worker", addintest::TimedMs([&] { w.Stop(); })));
    EXPECT_EQ(w.LastExitCode(), 0u);
    ASSERT_TRUE(w.done.IsSet());
    EXPECT_EQ(w.message, "Error (CSyncSock::Write): #10004   Interrupted system call.");
    EXPECT_EQ(client.LastError(), 10004);
    EXPECT_GE(written.load(), 0);  // what went before the stop
    EXPECT_LT(written.load(), static_cast<int32_t>(data.size()));
}

TEST_F(Listening, AcceptInAWorkerEndsOnStop)
{
    // A fresh listener waits at once; one that has just accepted tries first, then waits.
    for (bool afterAnAccept : {false, true}) {
        SCOPED_TRACE(afterAnAccept ? "after an accept" : "fresh listener");
        CSyncSock client, server;
        if (afterAnAccept) {
            client.Create();
            client.Connect(Address());
            CSockAddr peer;
            ASSERT_TRUE(listener.Accept(server, peer));
        }
        std::unique_ptr<CSockWorker> w = WaitingInAccept(listener);
        EXPECT_TRUE(addintest::Prompt("stop of a blocked worker", addintest::TimedMs([&] { w->Stop(); })));
        EXPECT_EQ(w->LastExitCode(), 0u);
        ASSERT_TRUE(w->done.IsSet());
        EXPECT_EQ(w->message, "Error (CSyncSock::Accept): #10004   Interrupted system call.");
        EXPECT_EQ(listener.LastError(), 10004);
    }
}

// After an accept the next one takes a pending client without a wait and waits only when
// none is pending: that wait keeps its bound (and ends on the stop request, below).
TEST_F(Listening, AcceptWaitsOnlyWhenNoClientIsPending)
{
    CSockAddr peer;
    CSyncSock idle;
    EXPECT_FALSE(listener.Accept(idle, peer, 100)) << "fresh listener";
    EXPECT_EQ(::WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_EQ(idle.PeekSocket(), 0u) << "a target is left as it was by a wait that ended";

    CSyncSock clients[3], servers[3];
    for (CSyncSock& c : clients) {
        c.Create();
        c.Connect(Address());
    }
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(listener.Accept(servers[i], peer, kDeadlineMs)) << i;
        EXPECT_EQ(ntohs(peer.addr.sin_port), LocalPort(clients[i].GetSocket())) << i;
    }
    EXPECT_FALSE(listener.Accept(idle, peer, 100)) << "none pending after accepts";
    EXPECT_EQ(::WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_EQ(idle.PeekSocket(), 0u);
    CSyncSock late;
    late.Create();
    late.Connect(Address());
    ASSERT_TRUE(listener.Accept(idle, peer, kDeadlineMs));
    EXPECT_EQ(ntohs(peer.addr.sin_port), LocalPort(late.GetSocket()));
}

TEST_F(Listening, AcceptInAWorkerEndsWhenAnotherThreadClosesTheListeningSocket)
{
    std::unique_ptr<CSockWorker> w = WaitingInAccept(listener);
    long long ms = addintest::TimedMs([&] {
        listener.Close();
        ASSERT_EQ(::WaitForSingleObject(w->done.Get(), kDeadlineMs), WAIT_OBJECT_0);
    });
    EXPECT_TRUE(addintest::Prompt("a wait ended by a close on another thread", ms));
    EXPECT_EQ(w->message, "Error (CSyncSock::Accept): Не открыт сокет.");
    EXPECT_EQ(listener.LastError(), -1);
    w->Stop();
    EXPECT_EQ(w->LastExitCode(), 0u);
}

TEST_F(Connected, ReceiveInAWorkerEndsWhenAnotherThreadClosesTheSocket)
{
    CSockWorker w([&] {
        char buffer[16];
        int32_t n = 0;
        server.Receive(buffer, sizeof buffer, n, 30);
    });
    w.Start();
    ASSERT_EQ(::WaitForSingleObject(w.entered.Get(), kDeadlineMs), WAIT_OBJECT_0);
    long long ms = addintest::TimedMs([&] {
        server.Close();
        ASSERT_EQ(::WaitForSingleObject(w.done.Get(), kDeadlineMs), WAIT_OBJECT_0);
    });
    EXPECT_TRUE(addintest::Prompt("a wait ended by a close on another thread", ms));
    EXPECT_EQ(w.message, "Error (CSyncSock::Receive): Не открыт сокет.");
    EXPECT_EQ(server.LastError(), -1);
    w.Stop();
}

// A receive that also watches a handle (the client watches its server's process so) sleeps
// on the socket, the stop request and that handle together: whichever comes ends it at once.
struct WatchedReceiveCase {
    const char* name;
    enum Trigger { Data, Ends, Stop, Close } trigger;
    const char* thrown;  // the failure the receive ends in, or "(nothing thrown)"
    bool returned;       // what ReceiveUnless returned, when nothing was thrown
};

class WatchedReceive : public Connected, public ::testing::WithParamInterface<WatchedReceiveCase> {};

TEST_P(WatchedReceive, EndsOnWhicheverComesFirst)
{
    const WatchedReceiveCase& c = GetParam();
    CEvent ends(true, false);
    std::atomic<bool> returned{false};
    std::string got;
    CSockWorker w([&] {
        char buffer[16];
        int32_t n = 0;
        returned = server.ReceiveUnless(ends.Get(), buffer, sizeof buffer, n, 30);
        got.assign(buffer, static_cast<size_t>(std::max(n, 0)));
    });
    w.Start();
    ASSERT_EQ(::WaitForSingleObject(w.entered.Get(), kDeadlineMs), WAIT_OBJECT_0);
    long long ms = addintest::TimedMs([&] {
        int32_t sent = 0;
        switch (c.trigger) {
        case WatchedReceiveCase::Data: client.Send("DATA", 4, sent, 5); break;
        case WatchedReceiveCase::Ends: ends.Set(); break;
        case WatchedReceiveCase::Stop: w.RequestStop(); break;
        case WatchedReceiveCase::Close: server.Close(); break;
        }
        ASSERT_EQ(::WaitForSingleObject(w.done.Get(), kDeadlineMs), WAIT_OBJECT_0);
    });
    EXPECT_TRUE(addintest::Prompt(c.name, ms));
    w.Stop();
    EXPECT_EQ(w.LastExitCode(), 0u);
    EXPECT_EQ(w.message, c.thrown);
    if (std::string(c.thrown) == "(nothing thrown)") {
        EXPECT_EQ(returned.load(), c.returned);
        EXPECT_EQ(got, c.returned ? "DATA" : "");
        EXPECT_NE(server.PeekSocket(), 0u) << "the connection stays: the caller decides";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchedReceive,
    ::testing::Values(
        WatchedReceiveCase{"Data", WatchedReceiveCase::Data, "(nothing thrown)", true},
        WatchedReceiveCase{"WatchedHandle", WatchedReceiveCase::Ends, "(nothing thrown)", false},
        WatchedReceiveCase{"Stop", WatchedReceiveCase::Stop,
                           "Error (CSyncSock::Receive): #10004   Interrupted system call.", false},
        WatchedReceiveCase{"Close", WatchedReceiveCase::Close, "Error (CSyncSock::Receive): Не открыт сокет.", false}),
    [](const ::testing::TestParamInfo<WatchedReceiveCase>& info) { return std::string(info.param.name); });

// A listener whose backlog is full: the platform drops the next SYN, so a connect to it is
// never answered (it would retry for minutes). The connections that filled it stay open.
class CFullListener {
public:
    CFullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 1);
        port = LocalPort(m_listener);
        for (int i = 0; i < 32 && !m_full; ++i) {
            SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
            u_long noBlock = 1;
            ::ioctlsocket(s, FIONBIO, &noBlock);
            a.sin_port = htons(port);
            ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s, &set);
            timeval tv{1, 0};
            m_full = ::select(0, nullptr, &set, nullptr, &tv) == 0;
            m_fillers.push_back(s);
        }
    }
    ~CFullListener()
    {
        for (SOCKET s : m_fillers)
            ::closesocket(s);
        ::closesocket(m_listener);
    }
    CFullListener(const CFullListener&) = delete;
    CFullListener& operator=(const CFullListener&) = delete;

    bool IsFull() const { return m_full; }
    uint16_t port = 0;

private:
    SOCKET m_listener = INVALID_SOCKET;
    std::vector<SOCKET> m_fillers;
    bool m_full = false;
};

// A connect that the peer never answers ends on the stop request (the worker ends by itself,
// it is not terminated), on a Close from another thread, and at its own deadline.
TEST(SyncSockConnect, ConnectThatHangsEndsOnStopCloseOrDeadline)
{
    addintest::CWinsock winsock;
    CFullListener full;
    if (!full.IsFull())
        GTEST_SKIP() << "this platform answered every connect; nothing hangs here";
    const CSockAddr address("127.0.0.1", full.port);

    // The connect waits, in a worker, far longer than any test; then it is ended one way.
    struct EndCase {
        const char* how;
        bool byStop;
        const char* message;
    };
    const EndCase cases[] = {
        {"stop request", true, "Error (CSyncSock::Connect): #10004   Interrupted system call."},
        {"close from another thread", false, "Error (CSyncSock::Connect): Не открыт сокет."},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.how);
        CSyncSock s;
        s.Create();
        CSockWorker w([&] { s.Connect(address, 10 * 60 * 1000); });
        w.Start();
        ASSERT_EQ(::WaitForSingleObject(w.entered.Get(), kDeadlineMs), WAIT_OBJECT_0);
        if (!c.byStop) {
            s.Close();
            ASSERT_EQ(::WaitForSingleObject(w.done.Get(), 30000), WAIT_OBJECT_0) << "the close did not end it";
        }
        w.Stop();
        EXPECT_EQ(w.LastExitCode(), 0u) << "terminated instead of ending";
        ASSERT_TRUE(w.done.IsSet());
        EXPECT_EQ(w.message, c.message);
        EXPECT_EQ(s.LastError(), c.byStop ? 10004 : -1);
    }
    {
        SCOPED_TRACE("its own deadline");
        CSyncSock s;
        s.Create();
        EXPECT_EQ(Thrown([&] { s.Connect(address, 300); }), "Error (CSyncSock::Connect): #10060   Connection timed out.");
        EXPECT_EQ(s.LastError(), 10060);
    }
}

}  // namespace
