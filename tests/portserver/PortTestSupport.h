#pragma once
// Test doubles that go through the same doors as the real peers: a raw Winsock client of the
// barcode channel, the scanner's end of a serial cable, deadlines and timings, and the fixture
// of the tests that need the cable.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include "tests/support/AddInTestSupport.h"

namespace porttest {

using addintest::Clock;
using addintest::CWinsock;
using addintest::FreeTcpPort;
using addintest::MsSince;

inline double MsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Polls `done` every 10 ms until it holds or `timeoutMs` pass.
template <class Predicate>
bool WaitUntil(Predicate done, long long timeoutMs)
{
    Clock::time_point start = Clock::now();
    for (;;) {
        if (done())
            return true;
        if (MsSince(start) >= timeoutMs)
            return false;
        ::Sleep(10);
    }
}

inline std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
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
            int ready = WaitReadable(left);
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
    int WaitReadable(long long ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_socket, &set);
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        return ::select(0, &set, nullptr, nullptr, &tv);
    }

    bool ReceiveSome(long long ms)
    {
        if (WaitReadable(ms) <= 0)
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

// The scanner's end of a serial cable (the other end of the port under test).
class CScannerEnd {
public:
    explicit CScannerEnd(const std::string& comName)
    {
        std::string device = "//./" + comName;
        m_port = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_port == INVALID_HANDLE_VALUE)
            return;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ::GetCommState(m_port, &dcb);
        std::string mode = comName + ": baud=1200 parity=N data=8 stop=1";
        ::BuildCommDCBA(mode.c_str(), &dcb);
        ::SetCommState(m_port, &dcb);
        COMMTIMEOUTS t{};
        t.WriteTotalTimeoutConstant = 5000;
        ::SetCommTimeouts(m_port, &t);
    }
    ~CScannerEnd()
    {
        if (IsOpen())
            ::CloseHandle(m_port);
    }
    CScannerEnd(const CScannerEnd&) = delete;
    CScannerEnd& operator=(const CScannerEnd&) = delete;

    bool IsOpen() const { return m_port != INVALID_HANDLE_VALUE; }

    bool Send(const std::string& bytes)
    {
        DWORD written = 0;
        return ::WriteFile(m_port, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    }

private:
    HANDLE m_port = INVALID_HANDLE_VALUE;
};

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A test on a virtual serial cable: the port under test and the scanner's end come from
// MORVIK_TEST_PORT / MORVIK_TEST_SCANNER (with_serial_cable.sh); without them it is skipped.
class CableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = Env("MORVIK_TEST_PORT");
        m_scannerName = Env("MORVIK_TEST_SCANNER");
        if (m_port.empty() || m_scannerName.empty())
            GTEST_SKIP() << "needs a serial cable: MORVIK_TEST_PORT / MORVIK_TEST_SCANNER";
        m_tcpPort = FreeTcpPort();
    }

    std::string m_port;
    std::string m_scannerName;
    uint16_t m_tcpPort = 0;
};

}  // namespace porttest
