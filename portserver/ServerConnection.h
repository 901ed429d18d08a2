#pragma once
#include <winsock2.h>
#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include "net/SyncSock.h"

// One accepted client of the barcode channel. The concrete class decides what a new
// connection is and what happens right after a client is accepted.
//
// Once watched, the socket is non-blocking and belongs to the broadcaster: barcodes wait in
// the connection's own bounded queue and leave as fast as this one client takes them, so a
// client that reads slowly or not at all holds up nobody else.
class CServerConnection : public CSyncSock {
public:
    // Barcodes waiting for one client (besides what its socket buffers hold); beyond this the
    // oldest not yet started are dropped.
    static constexpr size_t MaxQueued = 1000;

    // A new connection of the same concrete class, without a socket.
    virtual CServerConnection* CreateConnection() = 0;
    // Called right after a client has been accepted into this object; a CSyncSockException
    // thrown here rejects the client.
    virtual void OnAccepted() = 0;
    // Kept for connection classes that want to see the end of a connection; never called.
    virtual void OnClosed() = 0;

    // Accept thread, after OnAccepted: makes the socket non-blocking, lets `activity` be set
    // whenever it can be read or written or the peer closes, and hands the connection to the
    // broadcaster; `peer` is the address the accept gave. Throws CSyncSockException when the
    // socket refuses (the client is rejected).
    void Watch(HANDLE activity, const CSockAddr& peer);
    // Whether Watch has run for the socket it has now; the broadcaster leaves it alone before.
    bool IsWatched() const { return m_watched.load(); }

    // The rest is the broadcaster's alone.
    enum class Health { Ok, Closed, Failed, TooSlow };
    // Appends a barcode; when the queue is full the oldest one not yet started is dropped.
    void Enqueue(const std::string& barcode, ULONGLONG now);
    // Drops what the client sent if the socket says it is readable, notices a closed peer and
    // sends what the socket takes without waiting. TooSlow: barcodes have waited `deadlineMs`
    // without one of them reaching the client.
    Health Service(ULONGLONG now, DWORD deadlineMs);
    // When Service finds this client too slow unless a barcode reaches it first; NoDeadline
    // while nothing waits for it.
    static constexpr ULONGLONG NoDeadline = ~0ULL;
    ULONGLONG DeadlineAt(DWORD deadlineMs) const { return m_queue.empty() ? NoDeadline : m_waitingSince + deadlineMs; }
    // Sends what the socket takes without waiting; a failure shows at the next Service.
    void Flush() { Flush(PeekSocket(), ::GetTickCount64()); }
    // Closes the socket and forgets its queue; the connection can be accepted into again.
    void Release();
    // Barcodes dropped since the last call, and whether the overflow has ended (the queue has
    // drained since): one log line per episode.
    size_t TakeEndedOverflow(bool force);
    // "address:port" of the peer, for the log.
    const std::string& PeerName() const { return m_peer; }

private:
    bool Flush(SOCKET s, ULONGLONG now);

    std::atomic<bool> m_watched{false};
    std::deque<std::string> m_queue;  // each with its terminator
    size_t m_sentOfHead = 0;
    ULONGLONG m_waitingSince = 0;  // the queue is non-empty and nothing reached the client since
    size_t m_dropped = 0;
    std::string m_peer;
};

// Despite the name, the port server's end of one client's connection: the server only writes
// to it and drops what the client sends.
class CClientConnection : public CServerConnection {
public:
    CServerConnection* CreateConnection() override;
    void OnAccepted() override;
    void OnClosed() override;
};
