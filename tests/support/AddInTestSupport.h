#pragma once
// What the C++ tests share: a free TCP port, Morvik.cfg beside the executable, waiting on a
// socket, and a stand-in for the host's event sink that records every event.
#include <windows.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include "addin/HostInterfaces.h"
#include "tests/runtime/TestFiles.h"

namespace addintest {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct CWinsock {
    CWinsock()
    {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~CWinsock() { ::WSACleanup(); }
};

// The local port a socket is bound to.
inline uint16_t LocalPort(SOCKET s)
{
    sockaddr_in a{};
    int length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// select() for reading: 1 readable (data, end or error pending), 0 time-out, -1 failure.
inline int WaitReadable(SOCKET s, long long ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    return ::select(0, &set, nullptr, nullptr, &tv);
}

// A TCP port nobody uses right now, at random below the ranges Linux (32768..) and Windows
// (49152..) give connecting sockets: no connection's own end takes it before the test uses
// it, and test programs running side by side rarely try the same one.
inline uint16_t FreeTcpPort()
{
    CWinsock winsock;
    static std::mt19937 pick(::GetCurrentProcessId() * 7919u + ::GetTickCount());
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port = static_cast<uint16_t>(20000 + pick() % 12768);
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::closesocket(s);
        if (free)
            return port;
    }
    return 0;
}

// Another program's socket bound to 127.0.0.1:port that never listens: the port is taken and
// nobody answers on it. Held until Release or the end of the object.
class CHeldTcpPort {
public:
    explicit CHeldTcpPort(uint16_t port) : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_held = ::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~CHeldTcpPort() { Release(); }
    CHeldTcpPort(const CHeldTcpPort&) = delete;
    CHeldTcpPort& operator=(const CHeldTcpPort&) = delete;

    bool IsHeld() const { return m_held; }
    void Release()
    {
        if (m_socket != INVALID_SOCKET)
            ::closesocket(m_socket);
        m_socket = INVALID_SOCKET;
        m_held = false;
    }

private:
    CWinsock m_winsock;  // before the socket: started first, cleaned up last
    SOCKET m_socket;
    bool m_held = false;
};

// One [Com<n>] section of Morvik.cfg.
inline std::string ComSection(int n, const std::string& settings)
{
    return "[Com" + std::to_string(n) + "]\r\nSerialPortSettings=" + settings + "\r\n";
}

// Morvik.cfg beside the executable: the port of the barcode channel, then the sections.
inline bool WriteSettings(uint16_t tcpPort, const std::string& sections = "")
{
    std::string text = "[Kesto]\r\nPort=" + std::to_string(tcpPort) + "\r\n" + sections;
    return testfiles::WriteBytes(testfiles::BesideExe("Morvik.cfg"), text);
}

struct RaisedEvent {
    std::wstring source;
    std::wstring message;
    std::wstring data;
    Clock::time_point at;
};

// The host's event sink: records every ExternalEvent (called on the client's send thread).
// It lives on the test's frame, so the references are not counted.
class CRecordingEventSink : public IAsyncEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IAsyncEvent))
            return E_NOINTERFACE;
        *out = static_cast<IAsyncEvent*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetEventBufferDepth(long) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetEventBufferDepth(long* depth) override
    {
        if (depth)
            *depth = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CleanBuffer() override { return S_OK; }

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
    // The data of every event as ANSI text, as the serial bytes were.
    std::vector<std::string> AnsiData()
    {
        std::vector<std::string> out;
        for (const std::wstring& d : Data()) {
            char text[2048] = {};
            ::WideCharToMultiByte(CP_ACP, 0, d.c_str(), -1, text, sizeof text - 1, nullptr, nullptr);
            out.emplace_back(text);
        }
        return out;
    }

private:
    static std::wstring Copy(BSTR s) { return s ? std::wstring(s, ::SysStringLen(s)) : std::wstring(); }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RaisedEvent> m_events;
};

}  // namespace addintest
