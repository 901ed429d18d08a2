#pragma once
// What the tests of the add-in's client and of the port server both need: a free TCP port,
// Morvik.cfg beside the executable, and the plumbing of a stand-in for the host's event sink.
#include <winsock2.h>
#include <windows.h>
#include <chrono>
#include <cstdint>
#include <string>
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

// A TCP port nobody listens on right now: bound to port 0 on loopback, read, released.
inline uint16_t FreeTcpPort()
{
    CWinsock winsock;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::closesocket(s);
    return ntohs(a.sin_port);
}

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

// The host's event sink without the events: a derived class records ExternalEvent. It lives
// on the test's frame, so the references are not counted.
class CEventSinkStub : public IAsyncEvent {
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
};

}  // namespace addintest
