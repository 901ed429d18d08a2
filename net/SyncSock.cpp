#include "net/SyncSock.h"
#include "runtime/SectionLock.h"
#include "runtime/Thread.h"
#include <algorithm>

namespace {
// Readiness waits are cut into slices so that a stop request of the calling worker, or a
// socket closed by another thread, ends them promptly.
constexpr DWORD kSliceMs = 50;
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

CSyncSock::Ready CSyncSock::WaitReadyUntil(bool forWrite, ULONGLONG deadline)
{
    for (;;) {
        if (StopRequestedOnThisThread()) {
            WSASetLastError(WSAEINTR);
            return Ready::Stopped;
        }
        SOCKET s = m_socket.load();
        if (s == 0)
            return Ready::Error;
        ULONGLONG now = ::GetTickCount64();
        DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        DWORD slice = std::min(left, kSliceMs);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
        int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
        if (r > 0)
            return Ready::Yes;
        if (r < 0)
            return Ready::Error;
        if (left == 0) {
            // A time-out is no platform error: record 0 rather than a stale code, so that
            // callers can keep a connection that was merely quiet.
            WSASetLastError(0);
            return Ready::TimedOut;
        }
    }
}

void CSyncSock::Create()
{
    CSectionLock lock(m_lock.Get());
    if (m_socket.load() != 0)
        Close();
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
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

bool CSyncSock::Accept(CSyncSock& target, CSockAddr& peer)
{
    CSectionLock lock(m_lock.Get());
    if (m_socket.load() == 0)
        Fail("CSyncSock::Accept");
    if (target.m_socket.load() != 0)
        throw CSyncSockException("CSyncSock::Accept", "Сокет переданного объекта для соединения не создан.");

    // Wait for a pending connection first, so that a stop request or the closing of the
    // listening socket by another thread ends the wait. Both count as an interrupted call.
    // A socket that does not listen never becomes readable: accept at once and let it fail.
    BOOL listening = FALSE;
    int optionLength = sizeof listening;
    if (getsockopt(m_socket.load(), SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                   &optionLength) == SOCKET_ERROR)
        listening = FALSE;
    while (listening) {
        Ready r = WaitReady(false, 1);
        if (r == Ready::Yes)
            break;
        if (r == Ready::Stopped || m_socket.load() == 0) {
            WSASetLastError(WSAEINTR);
            Fail("CSyncSock::Accept");
        }
        if (r == Ready::Error)
            break;  // let accept report the platform's error
    }

    int length = CSockAddr::Size;
    target.m_socket = accept(m_socket.load(), peer.Get(), &length);
    if (target.GetSocket() != INVALID_SOCKET)
        return true;
    // Closed by another thread between the wait and the accept: the same interrupted call.
    if (m_socket.load() == 0)
        WSASetLastError(WSAEINTR);
    if (WSAGetLastError() == WSAEINTR)
        Fail("CSyncSock::Accept");
    return false;
}

void CSyncSock::Connect(const CSockAddr& address)
{
    CSectionLock lock(m_lock.Get());
    SOCKET s = m_socket.load();
    if (s == 0 || connect(s, address.Get(), CSockAddr::Size) == SOCKET_ERROR)
        Fail("CSyncSock::Connect");
}

void CSyncSock::Send(const void* data, int32_t length, int32_t& sent, int32_t seconds)
{
    CSectionLock lock(m_lock.Get());
    sent = 0;
    if (m_socket.load() == 0)
        Fail("CSyncSock::Send");
    Ready r = WaitReady(true, seconds);
    if (r == Ready::TimedOut || r == Ready::Stopped)
        Fail("CSyncSock::Send");
    sent = send(m_socket.load(), static_cast<const char*>(data), length, 0);
    if (sent == SOCKET_ERROR)
        Fail("CSyncSock::Send");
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
        Ready r = waitWritable();
        if (r == Ready::TimedOut || r == Ready::Stopped)
            Fail("CSyncSock::Write");
        int n = send(m_socket.load(), bytes + written, length - written, 0);
        if (n == SOCKET_ERROR)
            Fail("CSyncSock::Write");
        written += n;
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
    received = 0;
    if (m_socket.load() == 0)
        Fail("CSyncSock::Receive");
    Ready r = WaitReady(false, seconds);
    if (r == Ready::TimedOut || r == Ready::Stopped)
        Fail("CSyncSock::Receive");
    received = recv(m_socket.load(), static_cast<char*>(buffer), size, 0);
    if (received == SOCKET_ERROR)
        Fail("CSyncSock::Receive");
}

void CSyncSock::Close()
{
    SOCKET s = m_socket.exchange(0);
    if (s != 0) {
        shutdown(s, SD_BOTH);
        closesocket(s);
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
