#pragma once
// A raw client of the barcode channel, through plain Winsock: what a host's client or a
// misbehaving peer puts on the wire, read back with its own framing.
#include <windows.h>
#include <cstdint>
#include <string>
#include "portserver/Channel.h"
#include "tests/support/AddInTestSupport.h"

namespace addintest {

// The bytes of a client's handshake, its NUL included.
inline std::string Handshake()
{
    return std::string(Channel::Handshake, Channel::HandshakeSize);
}

// A client of the barcode channel that does its own framing: bytes up to each NUL.
class CChannelClient {
public:
    enum class End { Closed, Failed, TimedOut };

    // rcvBuf > 0 shrinks the receive buffer before connecting (a client that reads nothing
    // then fills up quickly).
    explicit CChannelClient(uint16_t port, int rcvBuf = 0)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvBuf > 0)
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvBuf), sizeof rcvBuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~CChannelClient() { Close(); }
    CChannelClient(const CChannelClient&) = delete;
    CChannelClient& operator=(const CChannelClient&) = delete;

    bool IsConnected() const { return m_connected; }
    SOCKET Get() const { return m_socket; }

    void Close()
    {
        if (m_socket != INVALID_SOCKET)
            ::closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }

    bool Send(const std::string& bytes)
    {
        return ::send(m_socket, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }

    // The bytes of the next barcode up to (not including) its NUL; false on time-out or end.
    bool ReceiveBarcode(std::string& text, long long timeoutMs)
    {
        Clock::time_point start = Clock::now();
        for (;;) {
            size_t nul = m_pending.find('\0');
            if (nul != std::string::npos) {
                text = m_pending.substr(0, nul);
                m_pending.erase(0, nul + 1);
                return true;
            }
            long long left = timeoutMs - MsSince(start);
            if (left <= 0 || !ReceiveSome(left))
                return false;
        }
    }

    // Exactly `count` bytes as they came off the wire; false on time-out or end.
    bool ReceiveBytes(size_t count, std::string& bytes, long long timeoutMs)
    {
        Clock::time_point start = Clock::now();
        while (m_pending.size() < count) {
            long long left = timeoutMs - MsSince(start);
            if (left <= 0 || !ReceiveSome(left))
                return false;
        }
        bytes = m_pending.substr(0, count);
        m_pending.erase(0, count);
        return true;
    }

    // Everything received within `ms` (for "nothing arrives" checks).
    std::string ReceiveFor(long long ms)
    {
        Clock::time_point start = Clock::now();
        for (long long left = ms; left > 0; left = ms - MsSince(start))
            if (!ReceiveSome(left))
                break;
        std::string all;
        all.swap(m_pending);
        return all;
    }

    // Reads until the server ends the connection (0 bytes or an error) or the time-out.
    End WaitForEnd(long long timeoutMs)
    {
        Clock::time_point start = Clock::now();
        for (;;) {
            long long left = timeoutMs - MsSince(start);
            if (left <= 0)
                return End::TimedOut;
            int ready = WaitReadable(m_socket, left);
            if (ready < 0)
                return End::Failed;
            if (ready == 0)
                continue;
            char chunk[4096];
            int n = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (n == 0)
                return End::Closed;
            if (n < 0)
                return End::Failed;
        }
    }

private:
    bool ReceiveSome(long long ms)
    {
        if (WaitReadable(m_socket, ms) <= 0)
            return false;
        char chunk[4096];
        int n = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_pending.append(chunk, static_cast<size_t>(n));
        return true;
    }

    CWinsock m_winsock;
    SOCKET m_socket = INVALID_SOCKET;
    bool m_connected = false;
    std::string m_pending;
};

}  // namespace addintest
