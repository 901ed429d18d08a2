// floorfwd.exe: the least a Wine program spends to bring bytes from a serial port to TCP
// clients, and to receive them in another Wine process. The benchmarks run it beside the
// port server on a twin pty, so the figures tell Wine's share from Morvik's own.
//
//   floorfwd.exe forward PORT "COMn: mode" CLIENTS byte|chunk
//       listens on 127.0.0.1:PORT, prints LISTENING, accepts CLIENTS connections, prints
//       READY, then forwards: "byte" reads one byte per overlapped ReadFile (as the port
//       server does) and sends each line with its CR once the CR came; "chunk" reads all that
//       comes until 1 ms passes without a byte, in one call, and sends it at once. (Wine 8
//       does not return at the first byte for the MAXDWORD/MAXDWORD/constant time-outs that
//       Windows documents for that: such a read never completed here.)
//   floorfwd.exe receive PORT
//       connects, prints READY, then one line "RECV EPOCH_US TEXT" per CR-ended message,
//       EPOCH_US from GetSystemTimePreciseAsFileTime when recv returned.
// Both end when their standard input ends (or the connection does).
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "runtime/Handle.h"

namespace {

class CSocket {
public:
    CSocket() = default;
    explicit CSocket(SOCKET s) : m_s(s) {}
    CSocket(CSocket&& other) noexcept : m_s(other.m_s) { other.m_s = INVALID_SOCKET; }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    ~CSocket()
    {
        if (m_s != INVALID_SOCKET)
            ::closesocket(m_s);
    }
    SOCKET Get() const { return m_s; }
    bool IsValid() const { return m_s != INVALID_SOCKET; }

private:
    SOCKET m_s = INVALID_SOCKET;
};

struct CWinsock {
    CWinsock()
    {
        WSADATA data;
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~CWinsock()
    {
        if (ok)
            ::WSACleanup();
    }
    bool ok = false;
};

sockaddr_in Loopback(int port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void Say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The caller ends us by closing our standard input.
DWORD WINAPI WatchInput(void*)
{
    char buffer[64];
    DWORD got = 0;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    while (::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    std::fflush(stdout);
    ::ExitProcess(0);
    return 0;
}

bool IsTextByte(unsigned char b)
{
    return b >= 0x20 && b <= 0x80;
}

void SendAll(std::vector<CSocket>& clients, const char* data, int length)
{
    for (CSocket& c : clients) {
        int at = 0;
        while (at < length) {
            int sent = ::send(c.Get(), data + at, length - at, 0);
            if (sent <= 0)
                break;
            at += sent;
        }
    }
}

int Forward(int port, const char* settings, int count, bool bytewise)
{
    CSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = Loopback(port);
    if (!listener.IsValid() || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), SOMAXCONN) != 0) {
        Say("ERROR listen " + std::to_string(::WSAGetLastError()));
        return 2;
    }
    char device[64];
    std::snprintf(device, sizeof device, "\\\\.\\%.*s", static_cast<int>(std::strcspn(settings, ":")), settings);
    CHandle serial(::CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    if (bytewise) {
        // The port server's own: a one-byte read waits at most 700 ms.
        timeouts.ReadIntervalTimeout = 200;
        timeouts.ReadTotalTimeoutMultiplier = 200;
        timeouts.ReadTotalTimeoutConstant = 500;
    } else {
        // Waits for the first byte, then returns once 1 ms passes without another.
        timeouts.ReadIntervalTimeout = 1;
    }
    if (!serial || !::GetCommState(serial.Get(), &dcb) || !::BuildCommDCBA(settings, &dcb) ||
        !::SetCommState(serial.Get(), &dcb) || !::SetCommTimeouts(serial.Get(), &timeouts)) {
        Say("ERROR serial " + std::to_string(::GetLastError()));
        return 2;
    }
    Say("LISTENING");
    std::vector<CSocket> clients;
    while (static_cast<int>(clients.size()) < count) {
        CSocket c(::accept(listener.Get(), nullptr, nullptr));
        if (!c.IsValid()) {
            Say("ERROR accept " + std::to_string(::WSAGetLastError()));
            return 2;
        }
        BOOL on = TRUE;
        ::setsockopt(c.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on);
        clients.push_back(std::move(c));
    }
    Say("READY");

    CEvent done(true, false);
    std::vector<char> buffer(bytewise ? 1 : 4096);
    std::string line;
    for (;;) {
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = done.Get();
        done.Unset();
        DWORD got = 0;
        if (!::ReadFile(serial.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, &ov)) {
            if (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(serial.Get(), &ov, &got, TRUE)) {
                if (::GetLastError() == ERROR_TIMEOUT || ::GetLastError() == ERROR_IO_PENDING)
                    continue;
                Say("ERROR read " + std::to_string(::GetLastError()));
                return 2;
            }
        }
        if (got == 0)
            continue;
        if (!bytewise) {
            SendAll(clients, buffer.data(), static_cast<int>(got));
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(buffer[0]);
        if (IsTextByte(b)) {
            line += static_cast<char>(b);
        } else if (!line.empty()) {
            line += '\r';
            SendAll(clients, line.data(), static_cast<int>(line.size()));
            line.clear();
        }
    }
}

unsigned long long EpochMicroseconds()
{
    // The precise clock came with Windows 8, past the version the build targets: looked up.
    using PreciseTime = VOID(WINAPI*)(LPFILETIME);
    static const PreciseTime precise = reinterpret_cast<PreciseTime>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    // FILETIME counts 100 ns units since 1601; the Unix epoch is 11644473600 s later.
    FILETIME now;
    if (precise)
        precise(&now);
    else
        ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return ticks.QuadPart / 10 - 11644473600000000ULL;
}

int Receive(int port)
{
    CSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = Loopback(port);
    if (!s.IsValid() || ::connect(s.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Say("ERROR connect " + std::to_string(::WSAGetLastError()));
        return 2;
    }
    Say("READY");
    std::string pending;
    char buffer[4096];
    for (;;) {
        int got = ::recv(s.Get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            return 0;
        const unsigned long long when = EpochMicroseconds();
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\r')) != std::string::npos) {
            if (end > 0)
                Say("RECV " + std::to_string(when) + " " + pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CWinsock winsock;
    if (!winsock.ok)
        return 2;
    CHandle watcher(::CreateThread(nullptr, 0, WatchInput, nullptr, 0, nullptr));
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "forward" && argc == 6)
        return Forward(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::strcmp(argv[5], "byte") == 0);
    if (mode == "receive" && argc == 3)
        return Receive(std::atoi(argv[2]));
    std::fputs("usage: floorfwd.exe forward PORT \"COMn: mode\" CLIENTS byte|chunk\n"
               "       floorfwd.exe receive PORT\n", stderr);
    return 1;
}
