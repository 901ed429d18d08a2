#pragma once
// Test doubles that go through the same doors as the real peers: the scanner's end of a
// serial cable, deadlines and timings, and the fixture of the tests that need the cable.
#include <gtest/gtest.h>
#include <windows.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include "tests/support/AddInTestSupport.h"
#include "tests/support/ChannelClient.h"

namespace porttest {

using addintest::CChannelClient;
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
