#pragma once
// The port server's side of the channel, played by a test: a listening socket on loopback and
// the one client it accepted at a time. Include it before <windows.h> (it needs Winsock 2).
#include <winsock2.h>
#include <windows.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include "portserver/Channel.h"
#include "tests/support/AddInTestSupport.h"
#include "tests/support/ChannelClient.h"

namespace addintest {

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

inline CSocket Listener(uint16_t port)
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
    uint16_t Port() const { return addintest::LocalPort(m_listener.Get()); }

    // True when a client connects within `timeoutMs` (it stays pending, not accepted).
    bool ConnectionPending(int timeoutMs) { return WaitReadable(m_listener.Get(), timeoutMs) > 0; }

    // Connections left over by an earlier test are not this test's client.
    void DropPending()
    {
        while (WaitReadable(m_listener.Get(), 0) > 0)
            CSocket(accept(m_listener.Get(), nullptr, nullptr));
        m_client.Reset();
    }

    bool Accept(int timeoutMs)
    {
        m_client.Reset();
        if (WaitReadable(m_listener.Get(), timeoutMs) <= 0)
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
            if (left <= 0 || WaitReadable(m_client.Get(), left) <= 0)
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
            if (left <= 0 || WaitReadable(m_client.Get(), left) <= 0)
                return false;
            char buffer[256];
            if (recv(m_client.Get(), buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }

    // Accepts a client and takes its handshake.
    bool AcceptWithHandshake(int timeoutMs) { return Accept(timeoutMs) && Read(Channel::HandshakeSize, timeoutMs) == Handshake(); }

    bool Send(const std::string& bytes)
    {
        return send(m_client.Get(), bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }
    void CloseClient() { m_client.Reset(); }
    // The accepted client's socket, handed over open: the next Accept does not close it.
    CSocket TakeClient() { return std::move(m_client); }
    // Ends the server's direction only: the client sees end of stream, the test still reads.
    void ShutdownSend() { shutdown(m_client.Get(), SD_SEND); }

private:
    CSocket m_listener;
    CSocket m_client;
};

}  // namespace addintest
