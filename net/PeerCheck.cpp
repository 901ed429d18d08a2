/*
 * Decides whether the process at the other end of a loopback TCP socket shares this process's
 * session and user. CheckSocketPeer reads both socket ends, takes the owner table from the
 * injected lookup or from ReadTcpTable, finds the owning pid by role and passes it to CheckOwner,
 * which compares sessions, then user SIDs, through the PeerLookups functions.
 */
#include "net/PeerCheck.h"
#include <iphlpapi.h>
#include <sddl.h>
#include <memory>
#include "runtime/Handle.h"

bool FindListenerProcess(const std::vector<TcpOwnerRow>& table, const TcpEndpoint& theirs, DWORD* pid)
{
    for (const TcpOwnerRow& row : table) {
        // A listening row has an all-zero remote end; a local address of 0 listens on every
        // address, so it matches any address on that port. The first match wins.
        const bool listening = row.remote.address == 0 && row.remote.port == 0;
        const bool there = row.local.port == theirs.port && (row.local.address == theirs.address || row.local.address == 0);
        if (listening && there) {
            if (pid)
                *pid = row.pid;
            return true;
        }
    }
    return false;
}

bool FindPeerProcess(const std::vector<TcpOwnerRow>& table, const TcpEndpoint& ours, const TcpEndpoint& theirs,
                     DWORD* pid)
{
    for (const TcpOwnerRow& row : table) {
        if (row.local == theirs && row.remote == ours) {
            if (pid)
                *pid = row.pid;
            return true;
        }
    }
    return false;
}

PeerVerdict CheckOwner(DWORD peer, DWORD self, const PeerLookups& lookups)
{
    // Pid 0, or a missing session or user lookup, gives Unknown before anything is asked.
    if (peer == 0 || !lookups.sessionOf || !lookups.userOf)
        return PeerVerdict::Unknown;
    DWORD ownSession = 0, peerSession = 0;
    if (!lookups.sessionOf(self, &ownSession) || !lookups.sessionOf(peer, &peerSession))
        return PeerVerdict::Unknown;
    // Sessions are compared first, so a different session gives OtherSession without any user
    // lookup.
    if (ownSession != peerSession)
        return PeerVerdict::OtherSession;
    std::string ownUser, peerUser;
    // A failed lookup or empty SID text on either side gives Unknown rather than a comparison.
    if (!lookups.userOf(self, &ownUser) || !lookups.userOf(peer, &peerUser) || ownUser.empty() || peerUser.empty())
        return PeerVerdict::Unknown;
    return ownUser == peerUser ? PeerVerdict::SameSessionAndUser : PeerVerdict::OtherUser;
}

PeerVerdict CheckPeer(const std::vector<TcpOwnerRow>& table, const TcpEndpoint& ours, const TcpEndpoint& theirs,
                      DWORD self, const PeerLookups& lookups)
{
    DWORD peer = 0;
    if (!FindPeerProcess(table, ours, theirs, &peer))
        return PeerVerdict::Unknown;
    return CheckOwner(peer, self, lookups);
}

const char* VerdictText(PeerVerdict verdict)
{
    switch (verdict) {
    case PeerVerdict::SameSessionAndUser: return "same session and user";
    case PeerVerdict::OtherSession: return "another session";
    case PeerVerdict::OtherUser: return "another user";
    default: return "owner unknown";
    }
}

std::vector<TcpOwnerRow> ReadTcpTable()
{
    std::vector<TcpOwnerRow> rows;
    // The table may grow between the size query and the read: ask again with the new size.
    std::vector<DWORD> buffer(64);
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // At most four calls; each too-small answer resizes to the reported size plus 64 DWORDs. If
    // all four are too small, or another error comes back, the table is empty.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
        result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER)
            buffer.resize(size / sizeof(DWORD) + 64);
    }
    if (result != NO_ERROR)
        return rows;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& r = table->table[i];
        TcpOwnerRow row;
        // Addresses in network order; each port in the low 16 bits of its DWORD, also in network order.
        row.local = {::ntohl(r.dwLocalAddr), ::ntohs(static_cast<u_short>(r.dwLocalPort))};
        row.remote = {::ntohl(r.dwRemoteAddr), ::ntohs(static_cast<u_short>(r.dwRemotePort))};
        row.pid = r.dwOwningPid;
        rows.push_back(row);
    }
    return rows;
}

namespace {
struct LocalFreeDeleter {
    void operator()(char* p) const { ::LocalFree(p); }
};

bool SessionOfProcess(DWORD pid, DWORD* session)
{
    return ::ProcessIdToSessionId(pid, session) != FALSE;
}

// The token user's SID as text. Another user's process may not open at all: then unknown.
bool UserOfProcess(DWORD pid, std::string* user)
{
    CHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return false;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, &raw))
        return false;
    CHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return false;
    // One extra DWORD rounds the reported byte count up, and the DWORD buffer keeps TOKEN_USER
    // aligned.
    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
    if (!::GetTokenInformation(token.Get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size))
        return false;
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return false;
    // ConvertSidToStringSidA allocates the text with LocalAlloc; owned frees it with LocalFree
    // after it is copied into *user.
    std::unique_ptr<char, LocalFreeDeleter> owned(text);
    *user = text;
    return true;
}

bool Endpoint(SOCKET socket, bool local, TcpEndpoint* endpoint)
{
    sockaddr_in address{};
    int size = sizeof address;
    // Reads our end with getsockname or the peer's with getpeername, in host byte order; only IPv4
    // ends count, since the table holds IPv4 rows only.
    int result = local ? ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size);
    if (result != 0 || address.sin_family != AF_INET)
        return false;
    endpoint->address = ::ntohl(address.sin_addr.s_addr);
    endpoint->port = ::ntohs(address.sin_port);
    return true;
}
}

PeerLookups SystemPeerLookups()
{
    PeerLookups lookups;
    lookups.sessionOf = &SessionOfProcess;
    lookups.userOf = &UserOfProcess;
    return lookups;
}

PeerVerdict CheckSocketPeer(SOCKET socket, PeerRole role, const PeerLookups& lookups, DWORD* peer)
{
    TcpEndpoint ours, theirs;
    if (!Endpoint(socket, true, &ours) || !Endpoint(socket, false, &theirs))
        return PeerVerdict::Unknown;
    // An injected table replaces the system read, so tests can fix the rows.
    const std::vector<TcpOwnerRow> table = lookups.tcpTable ? lookups.tcpTable() : ReadTcpTable();
    DWORD owner = 0;
    const bool found = role == PeerRole::Server ? FindPeerProcess(table, ours, theirs, &owner)
                                                : FindListenerProcess(table, theirs, &owner);
    // *peer receives 0 when no row matched.
    if (peer)
        *peer = owner;
    if (!found)
        return PeerVerdict::Unknown;
    return CheckOwner(owner, ::GetCurrentProcessId(), lookups);
}
