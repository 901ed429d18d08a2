#include "net/SyncSock.h"
#include "runtime/SectionLock.h"
#include "runtime/Thread.h"
#include <algorithm>
#include <utility>

namespace {
constexpr ULONGLONG kForever = ~0ULL;

bool IsLoopback(const CSockAddr& address)
{
    return (ntohl(address.addr.sin_addr.s_addr) >> 24) == 127;
}

// Windows answers a refused connect to a loopback port only after it has retried the SYN for
// about two seconds (Wine refuses at once); with the retries off a port nobody holds is known
// at once. Windows 8 and later know the control; elsewhere it fails, and that is ignored.
// MinGW's headers lack its names, so they are spelled out here.
struct InitialRtoParameters {
    USHORT rtt;
    UCHAR maxSynRetransmissions;
};
constexpr DWORD kSioTcpInitialRto = _WSAIOW(IOC_VENDOR, 17);
constexpr USHORT kInitialRtoDefaultRtt = 0;
constexpr UCHAR kInitialRtoNoSynRetransmissions = static_cast<UCHAR>(-2);

void TurnOffSynRetransmissions(SOCKET s)
{
    InitialRtoParameters parameters{kInitialRtoDefaultRtt, kInitialRtoNoSynRetransmissions};
    DWORD returned = 0;
    WSAIoctl(s, kSioTcpInitialRto, &parameters, sizeof parameters, nullptr, 0, &returned, nullptr, nullptr);
}
}

CSyncSock::CSyncSock()
{
    WSADATA data;
    if (WSAStartup(0x0001, &data) != 0)
        throw CSyncSockException("CSyncSock::Constructor",
            "Ошибка инициализации сокетов, проверте наличие установленного протокола TCP/IP и библиотеки ws2_32.dll");
}

CSyncSock::~CSyncSock()
{
    Close();
}

void CSyncSock::Fail(const char* where)
{
    if (m_socket.load() != 0) {
        m_lastError = WSAGetLastError();
        throw CSyncSockException(where, GetSockErrorText(m_lastError));
    }
    m_lastError = -1;
    throw CSyncSockException(where, "Не открыт сокет.");
}

CSyncSock::Ready CSyncSock::WaitReady(bool forWrite, int32_t seconds)
{
    return WaitReadyUntil(forWrite, ::GetTickCount64() + static_cast<ULONGLONG>(std::max(seconds, 0)) * 1000);
}

// The socket's events are selected afresh for each look (which also makes it non-blocking:
// every operation here treats "would block" as "wait"), then readiness is polled once, then
// the thread sleeps until an event, the stop request, a Close or the deadline. FD_WRITE is
// signalled only after a send that would block, so writers send first and wait after.
CSyncSock::Ready CSyncSock::WaitReadyUntil(bool forWrite, ULONGLONG deadline, HANDLE ends)
{
    const long events = forWrite ? FD_WRITE : (FD_READ | FD_ACCEPT | FD_CLOSE);
    for (;;) {
        if (StopRequestedOnThisThread()) {
            WSASetLastError(WSAEINTR);
            return Ready::Stopped;
        }
        // Un-signalled before the socket is looked at: a Close after the look signals it again.
        m_ready.Unset();
        SOCKET s = m_socket.load();
        m_readSelected = 0;
        if (s == 0 || WSAEventSelect(s, m_ready.Get(), events) == SOCKET_ERROR)
            return Ready::Error;
        if (!forWrite)
            m_readSelected = s;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval now{0, 0};
        int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &now);
        if (r > 0)
            return Ready::Yes;
        if (r < 0)
            return Ready::Error;
        Ready waited = WaitEventUntil(deadline, ends);
        if (waited != Ready::Yes)
            return waited;
    }
}

CSyncSock::Ready CSyncSock::WaitEventUntil(ULONGLONG deadline, HANDLE ends)
{
    ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) {
        // A time-out is no platform error: record 0 rather than a stale code, so that callers
        // can keep a connection that was merely quiet.
        WSASetLastError(0);
        return Ready::TimedOut;
    }
    DWORD left = deadline == kForever ? INFINITE : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
    const HANDLE handles[] = {m_ready.Get(), ends};
    DWORD which = 0;
    switch (WaitUnlessStopped(handles, 2, left, &which)) {
    case WaitResult::Signalled:
        return which == 0 ? Ready::Yes : Ready::Ended;
    case WaitResult::TimedOut:
        WSASetLastError(0);
        return Ready::TimedOut;
    case WaitResult::Stopped:
        WSASetLastError(WSAEINTR);
        return Ready::Stopped;
    default:
        return Ready::Error;
    }
}

void CSyncSock::Create()
{
    CSectionLock lock(m_lock.Get());
    if (m_socket.load() != 0)
        Close();
    m_readSelected = 0;
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    m_acceptWithoutWait = false;
    if (m_socket.load() == INVALID_SOCKET)
        Fail("CSyncSock::Create");
}

void CSyncSock::Bind(const CSockAddr& address)
{
    CSectionLock lock(m_lock.Get());
    SOCKET s = m_socket.load();
    if (s == 0 || bind(s, address.Get(), CSockAddr::Size) == SOCKET_ERROR)
        Fail("CSyncSock::Bind");
}

void CSyncSock::Listen()
{
    CSectionLock lock(m_lock.Get());
    SOCKET s = m_socket.load();
    if (s == 0 || listen(s, Backlog) == SOCKET_ERROR)
        Fail("CSyncSock::Listen");
}

bool CSyncSock::Accept(CSyncSock& target, CSockAddr& peer, DWORD waitMs)
{
    CSectionLock lock(m_lock.Get());
    if (m_socket.load() == 0)
        Fail("CSyncSock::Accept");
    if (target.m_socket.load() != 0)
        throw CSyncSockException("CSyncSock::Accept", "Сокет переданного объекта для соединения не создан.");

    // Wait for a pending connection first, so that a stop request or the closing of the
    // listening socket by another thread ends the wait. Both count as an interrupted call.
    // A socket that does not listen never becomes readable: accept at once and let it fail.
    // Once a wait has made the socket non-blocking and found a connection, the next accept
    // comes without a wait and waits only if nothing is pending: a storm of clients is taken
    // in one call each.
    bool wait = !m_acceptWithoutWait;
    m_acceptWithoutWait = false;
    const ULONGLONG deadline = waitMs == INFINITE ? kForever : ::GetTickCount64() + waitMs;
    for (;;) {
        Ready r = Ready::Error;
        if (wait) {
            BOOL listening = FALSE;
            int optionLength = sizeof listening;
            if (getsockopt(m_socket.load(), SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                           &optionLength) == SOCKET_ERROR)
                listening = FALSE;
            if (listening) {
                r = WaitReadyUntil(false, deadline);
                if (r == Ready::Stopped || m_socket.load() == 0) {
                    WSASetLastError(WSAEINTR);
                    Fail("CSyncSock::Accept");
                }
                if (r == Ready::TimedOut) {
                    WSASetLastError(WSAETIMEDOUT);
                    return false;
                }
                // An error: let accept report the platform's code.
            }
        }
        int length = CSockAddr::Size;
        SOCKET accepted = accept(m_socket.load(), peer.Get(), &length);
        if (accepted != INVALID_SOCKET) {
            // The new socket inherits the listener's event selection; its own waits pick theirs.
            WSAEventSelect(accepted, nullptr, 0);
            target.m_readSelected = 0;
            target.m_socket = accepted;
            target.m_acceptWithoutWait = false;
            m_acceptWithoutWait = !wait || r == Ready::Yes;
            return true;
        }
        // Nothing pending after all (or the pending connection went away between the wait
        // and the accept): wait again.
        if ((!wait || r == Ready::Yes) && WSAGetLastError() == WSAEWOULDBLOCK && m_socket.load() != 0) {
            wait = true;
            continue;
        }
        target.m_socket = INVALID_SOCKET;
        // Closed by another thread between the wait and the accept: the same interrupted call.
        if (m_socket.load() == 0)
            WSASetLastError(WSAEINTR);
        if (WSAGetLastError() == WSAEINTR)
            Fail("CSyncSock::Accept");
        return false;
    }
}

void CSyncSock::Connect(const CSockAddr& address, DWORD timeoutMs)
{
    CSectionLock lock(m_lock.Get());
    const SOCKET s = m_socket.load();
    if (s == 0)
        Fail("CSyncSock::Connect");
    if (IsLoopback(address))
        TurnOffSynRetransmissions(s);
    // Not blocking: the wait below also ends on the stop request, a Close and its deadline.
    m_readSelected = 0;
    m_ready.Unset();
    if (WSAEventSelect(s, m_ready.Get(), FD_CONNECT) == SOCKET_ERROR)
        Fail("CSyncSock::Connect");
    if (connect(s, address.Get(), CSockAddr::Size) == 0)
        return;
    if (WSAGetLastError() != WSAEWOULDBLOCK)
        Fail("CSyncSock::Connect");
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        Ready r = WaitEventUntil(deadline);
        if (m_socket.load() != s)
            Fail("CSyncSock::Connect");
        if (r == Ready::TimedOut)
            WSASetLastError(WSAETIMEDOUT);
        if (r != Ready::Yes)
            Fail("CSyncSock::Connect");
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(s, m_ready.Get(), &happened) == SOCKET_ERROR)
            Fail("CSyncSock::Connect");
        if (happened.lNetworkEvents & FD_CONNECT) {
            int error = happened.iErrorCode[FD_CONNECT_BIT];
            if (error == 0)
                return;
            WSASetLastError(error);
            Fail("CSyncSock::Connect");
        }
    }
}

void CSyncSock::Send(const void* data, int32_t length, int32_t& sent, int32_t seconds)
{
    CSectionLock lock(m_lock.Get());
    sent = 0;
    if (m_socket.load() == 0)
        Fail("CSyncSock::Send");
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max(seconds, 0)) * 1000;
    for (;;) {
        int n = send(m_socket.load(), static_cast<const char*>(data), length, 0);
        if (n != SOCKET_ERROR) {
            sent = n;
            return;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK || WaitReadyUntil(true, deadline) != Ready::Yes)
            Fail("CSyncSock::Send");
    }
}

template <class WaitWritable>
void CSyncSock::WriteAll(const void* data, int32_t length, int32_t& written, WaitWritable waitWritable)
{
    CSectionLock lock(m_lock.Get());
    written = 0;
    if (m_socket.load() == 0)
        Fail("CSyncSock::Write");
    const char* bytes = static_cast<const char*>(data);
    do {
        int n = send(m_socket.load(), bytes + written, length - written, 0);
        if (n != SOCKET_ERROR) {
            written += n;
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK || waitWritable() != Ready::Yes)
            Fail("CSyncSock::Write");
    } while (written < length);
}

void CSyncSock::Write(const void* data, int32_t length, int32_t& written, int32_t seconds)
{
    WriteAll(data, length, written, [&] { return WaitReady(true, seconds); });
}

void CSyncSock::WriteWithin(const void* data, int32_t length, int32_t& written, DWORD totalMs)
{
    const ULONGLONG deadline = ::GetTickCount64() + totalMs;
    WriteAll(data, length, written, [&] {
        Ready r = WaitReadyUntil(true, deadline);
        // Past the deadline the client is too slow: a failure with a code, not a quiet time-out.
        if (r == Ready::TimedOut)
            WSASetLastError(WSAETIMEDOUT);
        return r;
    });
}

void CSyncSock::Receive(void* buffer, int32_t size, int32_t& received, int32_t seconds)
{
    ReceiveUnless(nullptr, buffer, size, received, seconds);
}

bool CSyncSock::ReceiveUnless(HANDLE ends, void* buffer, int32_t size, int32_t& received, int32_t seconds)
{
    received = 0;
    if (m_socket.load() == 0)
        Fail("CSyncSock::Receive");
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max(seconds, 0)) * 1000;
    // What has arrived is taken at once, and the socket is waited for only when it has
    // nothing: each look and wait is a wineserver round trip under Wine, and a stream of
    // barcodes would pay them all for every one.
    bool woke = false;  // the event is signalled: the receive after the wake needs no reset
    for (;;) {
        if (StopRequestedOnThisThread()) {
            WSASetLastError(WSAEINTR);
            Fail("CSyncSock::Receive");
        }
        const SOCKET s = m_socket.load();
        if (s == 0 || m_readSelected.load() != s) {
            // First receive since the socket was made or waited for something else: select
            // its read events (which also makes it non-blocking) and look once.
            const Ready r = WaitReadyUntil(false, deadline, ends);
            if (r == Ready::Ended)
                return ReceiveAfterEnd(buffer, size, received);
            if (r != Ready::Yes)
                Fail("CSyncSock::Receive");
            if (m_readSelected.load() != m_socket.load())
                Fail("CSyncSock::Receive");
        } else if (!woke) {
            // Un-signalled before the receive: data that comes after it signals it again (the
            // receive re-enables the read event).
            m_ready.Unset();
        }
        int n = recv(m_socket.load(), static_cast<char*>(buffer), size, 0);
        if (n != SOCKET_ERROR) {
            received = n;
            return true;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            Fail("CSyncSock::Receive");
        // Woken with nothing to take: un-signal and look again before the next wait.
        if (std::exchange(woke, false))
            continue;
        const Ready r = WaitEventUntil(deadline, ends);
        if (r == Ready::Ended)
            return ReceiveAfterEnd(buffer, size, received);
        if (r != Ready::Yes)
            Fail("CSyncSock::Receive");
        woke = true;
    }
}

// `ends` came first, but the socket may have news as well (on Windows a server's process
// ends and its connection closes at about the same moment): what it says wins.
bool CSyncSock::ReceiveAfterEnd(void* buffer, int32_t size, int32_t& received)
{
    int n = recv(m_socket.load(), static_cast<char*>(buffer), size, 0);
    if (n == SOCKET_ERROR)
        return false;
    received = n;
    return true;
}

void CSyncSock::Close()
{
    SOCKET s = m_socket.exchange(0);
    if (s != 0) {
        shutdown(s, SD_BOTH);
        closesocket(s);
        // A wait on another thread looks again and finds the socket gone.
        m_ready.Set();
    }
}
SOCKET CSyncSock::GetSocket()
{
    CSectionLock lock(m_lock.Get());
    return m_socket.load();
}

size_t CSyncSock::DiscardInput()
{
    CSectionLock lock(m_lock.Get());
    SOCKET s = m_socket.load();
    if (s == 0 || s == INVALID_SOCKET)
        return 0;
    char scratch[4096];
    const size_t limit = 64 * 1024;
    size_t dropped = 0;
    // Bounded, so a peer that floods cannot keep the caller here.
    while (dropped < limit) {
        u_long pending = 0;
        if (ioctlsocket(s, FIONREAD, &pending) == SOCKET_ERROR || pending == 0)
            break;
        // In size_t: sizeof and the limit are 64 bits wide on x64, u_long stays 32.
        size_t chunk = std::min<size_t>(std::min<size_t>(pending, sizeof scratch), limit - dropped);
        int n = recv(s, scratch, static_cast<int>(chunk), 0);
        if (n <= 0)
            break;
        dropped += static_cast<size_t>(n);
    }
    return dropped;
}
