#pragma once
#include <winsock2.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "net/SockAddr.h"
#include "net/SyncSockException.h"
#include "runtime/Handle.h"

// A blocking IPv4 TCP socket whose operations complete or throw CSyncSockException.
// Sends and receives wait for readiness with a time-out in whole seconds; every wait also
// ends when the calling worker thread is asked to stop (the operation then fails as an
// interrupted call, 10004) or when another thread closes the socket. A wait sleeps on the
// socket's own network events and the stop request together: an idle socket costs nothing.
class CSyncSock {
public:
    CSyncSock();
    virtual ~CSyncSock();
    CSyncSock(const CSyncSock&) = delete;
    CSyncSock& operator=(const CSyncSock&) = delete;

    void Create();
    void Bind(const CSockAddr& address);
    void Listen();
    // Waits at most `waitMs` for a client: false with 10060 (WSAETIMEDOUT) when none came.
    bool Accept(CSyncSock& target, CSockAddr& peer, DWORD waitMs = INFINITE);
    // Waits at most `timeoutMs` (and ends on the stop request) for the peer to answer; a
    // time-out fails as 10060.
    void Connect(const CSockAddr& address, DWORD timeoutMs = ConnectTimeoutMs);
    void Send(const void* data, int32_t length, int32_t& sent, int32_t seconds);
    void Write(const void* data, int32_t length, int32_t& written, int32_t seconds);
    // Write with one deadline for the whole buffer: a peer that reads a trickle cannot stretch
    // it. Fails as a time-out (10060) when the deadline passes.
    void WriteWithin(const void* data, int32_t length, int32_t& written, DWORD totalMs);
    void Receive(void* buffer, int32_t size, int32_t& received, int32_t seconds);
    // Receive whose wait also ends when `ends` is signalled (a process handle, say; may be
    // null): then, with nothing readable, it returns false and receives nothing.
    bool ReceiveUnless(HANDLE ends, void* buffer, int32_t size, int32_t& received, int32_t seconds);
    void Close();
    SOCKET GetSocket();

    // Reads and drops what the peer has sent so far, at most 64 KiB per call, without
    // waiting; never throws. Returns the number of bytes dropped.
    size_t DiscardInput();

    // The code recorded by the last failure (platform code, or -1 for "no socket").
    int32_t LastError() const { return m_lastError; }
    // The handle as it is now, without the lock: 0 means no socket.
    SOCKET PeekSocket() const { return m_socket.load(); }

    static constexpr int Backlog = 5;
    static constexpr DWORD ConnectTimeoutMs = 10000;

protected:
    [[noreturn]] void Fail(const char* where);

private:
    enum class Ready { Yes, TimedOut, Error, Stopped, Ended };
    Ready WaitReady(bool forWrite, int32_t seconds);
    // `ends`: a further handle that ends the wait (Ended); may be null.
    Ready WaitReadyUntil(bool forWrite, ULONGLONG deadline, HANDLE ends = nullptr);
    // Waits for the socket's network event, the stop request or `ends` until the deadline.
    Ready WaitEventUntil(ULONGLONG deadline, HANDLE ends = nullptr);
    bool ReceiveAfterEnd(void* buffer, int32_t size, int32_t& received);
    // Sends everything, waiting before each partial send with `waitWritable`.
    template <class WaitWritable>
    void WriteAll(const void* data, int32_t length, int32_t& written, WaitWritable waitWritable);

    std::atomic<SOCKET> m_socket{0};
    // The socket whose read events m_ready stands for at the moment (0: none or others), so a
    // stream of receives selects them once.
    std::atomic<SOCKET> m_readSelected{0};
    int32_t m_lastError = 0;
    // The listening socket is non-blocking and the last accept found a connection.
    bool m_acceptWithoutWait = false;
    CCriticalSection m_lock;
    // Signalled by the network events a wait asks for, and by Close.
    CEvent m_ready{true, false};
};
