// The client over a real TCP connection: this test plays the port server on a free port
// written to Morvik.cfg beside the executable, and stands in for the host's IAsyncEvent.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "portserver/PortServer.h"
#include "tests/support/AddInTestSupport.h"

namespace {

using addintest::Clock;
using addintest::ComSection;
using addintest::FreeTcpPort;
using addintest::MsSince;
using addintest::WriteSettings;

// ---- the host's event sink --------------------------------------------------------------

struct RaisedEvent {
    std::wstring source;
    std::wstring message;
    std::wstring data;
    Clock::time_point at;
};

// Records every ExternalEvent; called on the client's send thread.
class CFakeEventSink : public addintest::CEventSinkStub {
public:
    HRESULT STDMETHODCALLTYPE ExternalEvent(BSTR source, BSTR message, BSTR data) override
    {
        RaisedEvent e{Copy(source), Copy(message), Copy(data), Clock::now()};
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
        m_changed.notify_all();
        return S_OK;
    }

    // True once at least `count` events have been raised, false after the time-out.
    bool WaitForCount(size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_events.size() >= count; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    std::vector<RaisedEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<std::wstring> Data()
    {
        std::vector<std::wstring> out;
        for (const RaisedEvent& e : Events())
            out.push_back(e.data);
        return out;
    }

private:
    static std::wstring Copy(BSTR s) { return s ? std::wstring(s, ::SysStringLen(s)) : std::wstring(); }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RaisedEvent> m_events;
};

// ---- the port server's side of the channel ---------------------------------------------

class CSocket {
public:
    CSocket() = default;
    explicit CSocket(SOCKET s) : m_s(s) {}
    CSocket(CSocket&& o) noexcept : m_s(o.m_s) { o.m_s = INVALID_SOCKET; }
    CSocket& operator=(CSocket&& o) noexcept
    {
        std::swap(m_s, o.m_s);
        return *this;
    }
    ~CSocket() { Reset(); }
    void Reset()
    {
        if (m_s != INVALID_SOCKET)
            closesocket(m_s);
        m_s = INVALID_SOCKET;
    }
    SOCKET Get() const { return m_s; }
    explicit operator bool() const { return m_s != INVALID_SOCKET; }

private:
    SOCKET m_s = INVALID_SOCKET;
};

bool WaitReadable(SOCKET s, int timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &tv) > 0;
}

uint16_t BoundPort(SOCKET s)
{
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

CSocket Listener(uint16_t port)
{
    CSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.Get(), 5) != 0)
        return CSocket();
    return s;
}

// Plays the port server: one listening socket for the whole program, one client at a time.
class CTestServer {
public:
    explicit CTestServer(uint16_t port = 0) : m_listener(Listener(port)) {}
    bool IsListening() const { return static_cast<bool>(m_listener); }
    uint16_t Port() const { return BoundPort(m_listener.Get()); }

    // Connections left over by an earlier test are not this test's client.
    void DropPending()
    {
        while (WaitReadable(m_listener.Get(), 0))
            CSocket(accept(m_listener.Get(), nullptr, nullptr));
        m_client.Reset();
    }

    bool Accept(int timeoutMs)
    {
        m_client.Reset();
        if (!WaitReadable(m_listener.Get(), timeoutMs))
            return false;
        m_client = CSocket(accept(m_listener.Get(), nullptr, nullptr));
        return static_cast<bool>(m_client);
    }

    // Up to `count` bytes within the time-out; fewer when the peer closes.
    std::string Read(size_t count, int timeoutMs)
    {
        std::string got;
        Clock::time_point start = Clock::now();
        while (got.size() < count) {
            long long left = timeoutMs - MsSince(start);
            if (left <= 0 || !WaitReadable(m_client.Get(), static_cast<int>(left)))
                break;
            char buffer[256];
            int n = recv(m_client.Get(), buffer, static_cast<int>(std::min(count - got.size(), sizeof buffer)), 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // True when the peer closed the connection within the time-out (input before it is skipped).
    bool SeesClose(int timeoutMs)
    {
        Clock::time_point start = Clock::now();
        for (;;) {
            long long left = timeoutMs - MsSince(start);
            if (left <= 0 || !WaitReadable(m_client.Get(), static_cast<int>(left)))
                return false;
            char buffer[256];
            if (recv(m_client.Get(), buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }

    bool Send(const std::string& bytes)
    {
        return send(m_client.Get(), bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }
    void CloseClient() { m_client.Reset(); }
    // Ends the server's direction only: the client sees end of stream, the test still reads.
    void ShutdownSend() { shutdown(m_client.Get(), SD_SEND); }

private:
    CSocket m_listener;
    CSocket m_client;
};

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
const std::string kHandshake = std::string("TEST") + Nul();

// Generous bounds: a noisy machine under Wine.
constexpr int kEventMs = 3000;       // a barcode that should be raised
constexpr int kQuietMs = 1200;       // a window in which no event may be raised
constexpr int kConnectMs = 5000;     // the client's next connection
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

    static void ExpectGapsOfAPeriod(const std::vector<RaisedEvent>& events)
    {
        for (size_t i = 1; i < events.size(); ++i) {
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(events[i].at - events[i - 1].at).count();
            EXPECT_GE(gap, kMinGapMs) << "events " << i - 1 << " and " << i;
        }
    }

    CTestServer& server() { return *s_server; }

    static CTestServer* s_server;
    CFakeEventSink m_sink;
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
    // One send thread period at most, plus scheduling.
    EXPECT_LT(latency, 1500);
    std::printf("[ measured ] first barcode raised %lld ms after the server sent it\n", latency);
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

// One barcode in two TCP segments is one barcode.
TEST_F(Client, BarcodeSentInTwoPiecesArrivesOnceWhole)
{
    StartConnected();
    ASSERT_TRUE(server().Send("46070"));
    // The pause makes the client's receive return the first piece alone.
    ::Sleep(300);
    ASSERT_TRUE(server().Send("01234" + Nul()));
    ASSERT_TRUE(m_sink.WaitForCount(1, kEventMs));
    m_client->SignalContinue();
    EXPECT_FALSE(m_sink.WaitForCount(2, kQuietMs));
    EXPECT_EQ(m_sink.Data(), (std::vector<std::wstring>{L"4607001234"}));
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

    Clock::time_point start = Clock::now();
    m_client.reset();
    long long ms = MsSince(start);
    std::printf("[ measured ] destruction with an unacknowledged event: %lld ms\n", ms);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(m_sink.Count(), 1u) << "a queued barcode was raised during or after destruction";
    EXPECT_TRUE(server().SeesClose(kEventMs)) << "the channel socket was left open";
}

TEST_F(Client, DestructionTimes)
{
    // Idle: nobody listens, the client cycles through failed connects.
    ASSERT_TRUE(WriteSettings(FreeTcpPort()));
    m_client = std::make_unique<CMorvikClient>(&m_sink);
    ::Sleep(1200);  // let a few cycles run; what is measured is the stop, whatever it meets
    Clock::time_point start = Clock::now();
    m_client.reset();
    long long idle = MsSince(start);

    // Connected: the read thread waits in its receive.
    ASSERT_TRUE(WriteSettings(server().Port()));
    StartConnected();
    start = Clock::now();
    m_client.reset();
    long long connected = MsSince(start);

    std::printf("[ measured ] destruction idle: %lld ms, connected: %lld ms\n", idle, connected);
    EXPECT_LT(idle, 1000);
    EXPECT_LT(connected, 1000);
}

// Nobody listens: the client makes the process's port server whatever the sections say (none,
// or a port that does not open). It listens at once and looks for its serial port itself.
TEST_F(Client, WithoutAServerItMakesOneThatListensWithOrWithoutAPort)
{
    for (const std::string& sections : {std::string(), ComSection(3, "COM250: baud=9600 parity=N data=8 stop=1")}) {
        SCOPED_TRACE(sections.empty() ? "no sections" : "a port that does not open");
        uint16_t port = FreeTcpPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(WriteSettings(port, sections));
        m_client = std::make_unique<CMorvikClient>(&m_sink);
        Clock::time_point start = Clock::now();
        bool listens = false;
        while (!listens && MsSince(start) < kConnectMs) {
            CSocket probe(socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            listens = connect(probe.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (!listens)
                ::Sleep(20);
        }
        m_client.reset();
        EXPECT_TRUE(listens) << "no server listens";
        EXPECT_NE(AddInSlots().portServer.get(), nullptr) << "the server is this process's own";
        AddInSlots().portServer.reset();
    }
}

// A Port outside 1..65535 is no port at all: the client uses the default instead of a wrapped
// number (65536 would become 0, a new random port for every server it makes).
TEST_F(Client, PortOutsideTheRangeMeansTheDefault)
{
    for (const char* text : {"65536", "-1", "131082"}) {
        SCOPED_TRACE(text);
        CTestServer standard(Channel::DefaultPort);
        if (!standard.IsListening())
            GTEST_SKIP() << "the default port is in use on this machine";
        ASSERT_TRUE(testfiles::WriteBytes(testfiles::BesideExe("Morvik.cfg"),
                                          std::string("[Kesto]\r\nPort=") + text + "\r\n"));
        m_client = std::make_unique<CMorvikClient>(&m_sink);
        ASSERT_TRUE(standard.Accept(kConnectMs)) << "the client did not come to the default port";
        EXPECT_EQ(standard.Read(kHandshake.size(), kEventMs), kHandshake);
        m_client.reset();
        EXPECT_EQ(AddInSlots().portServer.get(), nullptr) << "a server was made beside the default one";
    }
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
