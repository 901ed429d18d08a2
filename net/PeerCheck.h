#pragma once
// Whether the process at the other end of a loopback connection may share a port server with
// this one: with SessionPorts=1 only processes of the same session and the same user do (on a
// terminal server each session's hosts have their own server and their own scanner). The
// decision and the look-up in the TCP table are pure; the platform's answers are passed in.
#include <winsock2.h>
#include <windows.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One side of a TCP connection, address and port in host byte order.
struct TcpEndpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

inline bool operator==(const TcpEndpoint& a, const TcpEndpoint& b)
{
    return a.address == b.address && a.port == b.port;
}

// A row of the TCP table with its owning process.
struct TcpOwnerRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    DWORD pid = 0;
};

// The process listening where a client has connected (`theirs` is the server's end): the row
// with no remote end on that port, at that address or at every address. It is there before the
// server accepts, unlike the server's row of the connection itself.
bool FindListenerProcess(const std::vector<TcpOwnerRow>& table, const TcpEndpoint& theirs, DWORD* pid);

// The process that owns the other end of our connection (`ours` local, `theirs` remote): the
// row whose local end is their end and whose remote end is ours. False when none is listed.
bool FindPeerProcess(const std::vector<TcpOwnerRow>& table, const TcpEndpoint& ours, const TcpEndpoint& theirs,
                     DWORD* pid);

// The platform's answers about one process; each returns false when it cannot tell.
struct PeerLookups {
    std::function<bool(DWORD pid, DWORD* session)> sessionOf;
    std::function<bool(DWORD pid, std::string* userSid)> userOf;
    // The TCP table with owners; empty: the system's (ReadTcpTable).
    std::function<std::vector<TcpOwnerRow>()> tcpTable;
};

enum class PeerVerdict {
    SameSessionAndUser,  // share
    OtherSession,        // refuse
    OtherUser,           // refuse
    Unknown,             // refuse: an owner that cannot be established is not trusted
};

// `self` is this process (its session and user are looked up the same way). Process id 0 is
// nobody's: the table gives it to a connection whose owner it cannot name.
PeerVerdict CheckOwner(DWORD owner, DWORD self, const PeerLookups& lookups);
PeerVerdict CheckPeer(const std::vector<TcpOwnerRow>& table, const TcpEndpoint& ours, const TcpEndpoint& theirs,
                      DWORD self, const PeerLookups& lookups);

// What a log line says of a refusal.
const char* VerdictText(PeerVerdict verdict);

// The platform's side: the IPv4 TCP table with owner process ids (empty when it cannot be
// read), and the look-ups of a process's session and token user.
std::vector<TcpOwnerRow> ReadTcpTable();
PeerLookups SystemPeerLookups();

// The verdict on the process at the other end of a connected socket: as a server (the peer's
// own row of the connection) or as a client (the process listening where it connected).
enum class PeerRole { Server, Client };
PeerVerdict CheckSocketPeer(SOCKET socket, PeerRole role, const PeerLookups& lookups, DWORD* peer = nullptr);

inline bool IsSharedWith(PeerVerdict verdict)
{
    return verdict == PeerVerdict::SameSessionAndUser;
}
