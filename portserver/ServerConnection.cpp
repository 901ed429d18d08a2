#include "portserver/ServerConnection.h"
#include <cstdio>

namespace {
// Input dropped per service at most: a client that floods cannot keep the broadcaster.
constexpr size_t kDiscardLimit = 64 * 1024;
// Queued barcodes handed to the socket in one send.
constexpr DWORD kGather = 64;
}

void CServerConnection::Watch(HANDLE activity, const CSockAddr& peer)
{
    SOCKET s = PeekSocket();
    // This also makes the socket non-blocking and replaces whatever it inherited from the
    // listening socket.
    if (s == 0 || s == INVALID_SOCKET || ::WSAEventSelect(s, activity, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR)
        Fail("CServerConnection::Watch");
    // A barcode leaves at once, not after the client has acknowledged the one before: with
    // the client's delayed acknowledgement (up to 200 ms on Windows) the second of two quick
    // scans would wait for it. Sends are whole batches already, so this adds no small packets.
    // Without it the channel still works, only slower: its error is ignored.
    BOOL noDelay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer.addr.sin_addr);
    char name[32];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                  static_cast<unsigned>(ntohs(peer.addr.sin_port)));
    m_peer = name;
    m_queue.clear();
    m_sentOfHead = 0;
    m_dropped = 0;
    m_watched = true;
}

void CServerConnection::Enqueue(const std::string& barcode, ULONGLONG now)
{
    if (m_queue.size() >= MaxQueued) {
        // A barcode that has partly left stays: the client must get it whole.
        m_queue.erase(m_queue.begin() + (m_sentOfHead > 0 ? 1 : 0));
        ++m_dropped;
    }
    if (m_queue.empty())
        m_waitingSince = now;
    m_queue.push_back(barcode);
    m_queue.back().push_back('\0');
}

CServerConnection::Health CServerConnection::Service(ULONGLONG now, DWORD deadlineMs)
{
    SOCKET s = PeekSocket();
    if (s == 0 || s == INVALID_SOCKET)
        return Health::Closed;
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(s, nullptr, &events) == SOCKET_ERROR)
        return Health::Failed;
    // Clients repeat their handshake on every quiet connection; unread, it would fill the
    // buffers. Read only when the socket says there is something: a closed peer shows here too.
    if (events.lNetworkEvents & (FD_READ | FD_CLOSE)) {
        char scratch[4096];
        for (size_t dropped = 0; dropped < kDiscardLimit;) {
            int n = ::recv(s, scratch, sizeof scratch, 0);
            if (n == 0)
                return Health::Closed;
            if (n < 0) {
                if (::WSAGetLastError() == WSAEWOULDBLOCK)
                    break;
                return Health::Failed;
            }
            dropped += static_cast<size_t>(n);
            // Less than asked for: nothing more is there now, and the recv has re-enabled
            // FD_READ for whatever comes next.
            if (static_cast<size_t>(n) < sizeof scratch)
                break;
        }
    }
    if (events.lNetworkEvents & FD_CLOSE)
        return Health::Closed;
    if (!Flush(s, now))
        return Health::Failed;
    if (!m_queue.empty() && now - m_waitingSince >= deadlineMs)
        return Health::TooSlow;
    return Health::Ok;
}

bool CServerConnection::Flush(SOCKET s, ULONGLONG now)
{
    // Whatever waits goes in one send: under Wine each send is a wineserver round trip, and
    // a burst would pay one per barcode and client.
    while (!m_queue.empty()) {
        WSABUF buffers[kGather];
        DWORD count = 0;
        for (auto it = m_queue.begin(); it != m_queue.end() && count < kGather; ++it, ++count) {
            const size_t skip = count == 0 ? m_sentOfHead : 0;
            buffers[count].buf = const_cast<char*>(it->data() + skip);
            buffers[count].len = static_cast<ULONG>(it->size() - skip);
        }
        DWORD sent = 0;
        if (::WSASend(s, buffers, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR)
            return ::WSAGetLastError() == WSAEWOULDBLOCK;  // FD_WRITE comes when it takes more
        if (sent == 0)
            return true;
        for (size_t left = sent; left > 0;) {
            const size_t rest = m_queue.front().size() - m_sentOfHead;
            if (left < rest) {
                m_sentOfHead += left;
                break;
            }
            left -= rest;
            m_queue.pop_front();
            m_sentOfHead = 0;
            m_waitingSince = now;
        }
    }
    return true;
}

void CServerConnection::Release()
{
    m_watched = false;
    m_queue.clear();
    m_sentOfHead = 0;
    // Last: the accept thread fills a connection again only once it has no socket.
    Close();
}

size_t CServerConnection::TakeEndedOverflow(bool force)
{
    if (m_dropped == 0 || (!force && !m_queue.empty()))
        return 0;
    size_t dropped = m_dropped;
    m_dropped = 0;
    return dropped;
}

CServerConnection* CClientConnection::CreateConnection()
{
    return new CClientConnection;
}

void CClientConnection::OnAccepted()
{
}

void CClientConnection::OnClosed()
{
}
