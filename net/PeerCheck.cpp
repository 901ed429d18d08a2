#include "net/PeerCheck.h"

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

PeerVerdict CheckPeer(const std::vector<TcpOwnerRow>& table, const TcpEndpoint& ours, const TcpEndpoint& theirs,
                      DWORD self, const PeerLookups& lookups)
{
    DWORD peer = 0;
    if (!FindPeerProcess(table, ours, theirs, &peer) || !lookups.sessionOf || !lookups.userOf)
        return PeerVerdict::Unknown;
    DWORD ownSession = 0, peerSession = 0;
    if (!lookups.sessionOf(self, &ownSession) || !lookups.sessionOf(peer, &peerSession))
        return PeerVerdict::Unknown;
    if (ownSession != peerSession)
        return PeerVerdict::OtherSession;
    std::string ownUser, peerUser;
    if (!lookups.userOf(self, &ownUser) || !lookups.userOf(peer, &peerUser) || ownUser.empty() || peerUser.empty())
        return PeerVerdict::Unknown;
    return ownUser == peerUser ? PeerVerdict::SameSessionAndUser : PeerVerdict::OtherUser;
}
