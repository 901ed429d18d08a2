// The peer check of session ports: the owner of the other end from the TCP table, then its
// session and user against ours, each look-up able to fail.
#include "tests/support/ChannelServer.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "net/PeerCheck.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr DWORD kSelf = 100;

TcpEndpoint At(uint16_t port, uint32_t address = kLoopback)
{
    TcpEndpoint e;
    e.address = address;
    e.port = port;
    return e;
}

// Our connection: local 2010 (the server), remote 50001 (the peer). The peer's own row lists
// the same connection from its side.
const TcpEndpoint kOurs = At(2010);
const TcpEndpoint kTheirs = At(50001);

struct FindCase {
    const char* name;
    std::vector<TcpOwnerRow> table;
    bool found;
    DWORD pid;
};

TEST(PeerCheck, FindsTheProcessThatOwnsTheOtherEnd)
{
    const FindCase cases[] = {
        {"empty table", {}, false, 0},
        {"only our own row", {{kOurs, kTheirs, kSelf}}, false, 0},
        {"our row and the peer's", {{kOurs, kTheirs, kSelf}, {kTheirs, kOurs, 7}}, true, 7},
        {"a listener on the same port is not the peer", {{At(2010), At(0, 0), kSelf}, {kTheirs, kOurs, 8}}, true, 8},
        {"same ports, other address", {{At(50001, 0x7F000002), kOurs, 9}}, false, 0},
        {"reversed ports of another connection", {{At(50002), kOurs, 10}, {kTheirs, At(2011), 11}}, false, 0},
    };
    for (const FindCase& c : cases) {
        DWORD pid = 0;
        EXPECT_EQ(FindPeerProcess(c.table, kOurs, kTheirs, &pid), c.found) << c.name;
        EXPECT_EQ(pid, c.pid) << c.name;
    }
}

// A client asks who listens where it connected: that row exists before the server accepts.
TEST(PeerCheck, FindsTheProcessListeningWhereTheClientConnected)
{
    const TcpEndpoint none = At(0, 0);
    const FindCase cases[] = {
        {"empty table", {}, false, 0},
        {"listening on loopback", {{At(2010), none, 5}}, true, 5},
        {"listening on every interface", {{At(2010, 0), none, 6}}, true, 6},
        {"a connection on that port is no listener", {{At(2010), kTheirs, 7}}, false, 0},
        {"a connection first, then the listener", {{At(2010), kTheirs, 7}, {At(2010), none, 8}}, true, 8},
        {"another port", {{At(2011), none, 9}}, false, 0},
        {"another address", {{At(2010, 0x7F000002), none, 10}}, false, 0},
    };
    for (const FindCase& c : cases) {
        DWORD pid = 0;
        EXPECT_EQ(FindListenerProcess(c.table, At(2010), &pid), c.found) << c.name;
        EXPECT_EQ(pid, c.pid) << c.name;
    }
}

struct Process {
    bool sessionKnown;
    DWORD session;
    bool userKnown;
    std::string user;
};

struct VerdictCase {
    const char* name;
    bool peerListed;
    Process self;
    Process peer;
    PeerVerdict verdict;
};

TEST(PeerCheck, SharesOnlyWithTheSameSessionAndUser)
{
    const Process alice1{true, 1, true, "S-1-5-21-1"};
    const VerdictCase cases[] = {
        {"same session and user", true, alice1, {true, 1, true, "S-1-5-21-1"}, PeerVerdict::SameSessionAndUser},
        {"other session", true, alice1, {true, 2, true, "S-1-5-21-1"}, PeerVerdict::OtherSession},
        {"other user", true, alice1, {true, 1, true, "S-1-5-21-2"}, PeerVerdict::OtherUser},
        {"peer not in the table", false, alice1, alice1, PeerVerdict::Unknown},
        {"peer's session unknown", true, alice1, {false, 1, true, "S-1-5-21-1"}, PeerVerdict::Unknown},
        {"peer's user unknown", true, alice1, {true, 1, false, ""}, PeerVerdict::Unknown},
        {"own session unknown", true, {false, 1, true, "S-1-5-21-1"}, alice1, PeerVerdict::Unknown},
        {"empty user texts are no match", true, {true, 1, true, ""}, {true, 1, true, ""}, PeerVerdict::Unknown},
    };
    for (const VerdictCase& c : cases) {
        std::map<DWORD, Process> processes{{kSelf, c.self}, {7, c.peer}};
        PeerLookups lookups;
        lookups.sessionOf = [&](DWORD pid, DWORD* session) {
            const Process& p = processes.at(pid);
            *session = p.session;
            return p.sessionKnown;
        };
        lookups.userOf = [&](DWORD pid, std::string* user) {
            const Process& p = processes.at(pid);
            *user = p.user;
            return p.userKnown;
        };
        std::vector<TcpOwnerRow> table{{kOurs, kTheirs, kSelf}};
        if (c.peerListed)
            table.push_back({kTheirs, kOurs, 7});
        PeerVerdict verdict = CheckPeer(table, kOurs, kTheirs, kSelf, lookups);
        EXPECT_EQ(verdict, c.verdict) << c.name;
        EXPECT_EQ(IsSharedWith(verdict), c.verdict == PeerVerdict::SameSessionAndUser) << c.name;
    }
}

TEST(PeerCheck, MissingLookUpsShareWithNobody)
{
    std::vector<TcpOwnerRow> table{{kOurs, kTheirs, kSelf}, {kTheirs, kOurs, 7}};
    EXPECT_EQ(CheckPeer(table, kOurs, kTheirs, kSelf, PeerLookups{}), PeerVerdict::Unknown);
}

// The table names process 0 for a connection whose owner it cannot find (under Wine a program
// that is not a Wine process): never shared, even when the look-ups would answer for it.
TEST(PeerCheck, ProcessZeroIsNobody)
{
    PeerLookups lookups;
    lookups.sessionOf = [](DWORD, DWORD* session) { *session = 1; return true; };
    lookups.userOf = [](DWORD, std::string* user) { *user = "S-1-5-21-1"; return true; };
    EXPECT_EQ(CheckOwner(0, kSelf, lookups), PeerVerdict::Unknown);
    EXPECT_EQ(CheckOwner(7, kSelf, lookups), PeerVerdict::SameSessionAndUser);
    std::vector<TcpOwnerRow> table{{kTheirs, kOurs, 0}};
    EXPECT_EQ(CheckPeer(table, kOurs, kTheirs, kSelf, lookups), PeerVerdict::Unknown);
}

// The platform's own answers for this process: its session, its user, and the TCP table
// naming the client end of a loopback connection it holds. (Wine names no owner for a
// listening or accepted socket: wineserver holds those descriptors. Windows names them all, so
// the client's look-up of the listener is shown only by the table cases above.)
TEST(PeerCheck, SystemLookUpsKnowThisProcess)
{
    PeerLookups lookups = SystemPeerLookups();
    DWORD session = 0;
    std::string user;
    EXPECT_TRUE(lookups.sessionOf(::GetCurrentProcessId(), &session));
    EXPECT_TRUE(lookups.userOf(::GetCurrentProcessId(), &user));
    EXPECT_EQ(user.compare(0, 2, "S-"), 0) << user;

    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    {
        addintest::CSocket listener = addintest::Listener(0);
        ASSERT_TRUE(listener);
        addintest::CSocket client(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(addintest::LocalPort(listener.Get()));
        ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The server's look-up: the client's own row of the connection names this process
        // (under Wine once the client has used its socket, as a host does with its handshake).
        ASSERT_EQ(send(client.Get(), "x", 1, 0), 1);
        addintest::CSocket accepted(accept(listener.Get(), nullptr, nullptr));
        ASSERT_TRUE(accepted);
        DWORD owner = 0;
        EXPECT_EQ(CheckSocketPeer(accepted.Get(), PeerRole::Server, lookups, &owner),
                  PeerVerdict::SameSessionAndUser);
        EXPECT_EQ(owner, ::GetCurrentProcessId());
        // A socket that is not connected has no peer to vouch for.
        addintest::CSocket loose(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(CheckSocketPeer(loose.Get(), PeerRole::Server, lookups), PeerVerdict::Unknown);
    }
    WSACleanup();
}

}  // namespace
