// The election's choice as a table: what a cycle has found so far, and what it does next.
#include <gtest/gtest.h>
#include <ostream>
#include "addin/Election.h"

namespace {

struct ElectionCase {
    const char* name;
    ElectionFacts facts;
    ElectionChoice choice;
};

void PrintTo(const ElectionCase& c, std::ostream* os)
{
    *os << c.name;
}

ElectionFacts Facts(bool stop, bool connected, int connects, bool entries, BindResult bind, bool refused = false)
{
    ElectionFacts f;
    f.serverRefused = refused;
    f.stopRequested = stop;
    f.connected = connected;
    f.connectsTried = connects;
    f.hasSerialEntries = entries;
    f.bind = bind;
    return f;
}

using C = ElectionChoice;
using B = BindResult;

const ElectionCase kCases[] = {
    {"FirstLookConnects", Facts(false, false, 0, false, B::NotTried), C::Connect},
    {"ConnectedReads", Facts(false, true, 1, false, B::NotTried), C::Read},
    {"NobodyAnswersWithEntriesStartsTheServer", Facts(false, false, 1, true, B::NotTried), C::StartServer},
    {"NobodyAnswersWithoutEntriesStaysAClient", Facts(false, false, 1, false, B::NotTried), C::WaitUnconfigured},
    {"BoundConnectsToItsOwnServer", Facts(false, false, 1, true, B::Bound), C::Connect},
    {"ConnectedToItsOwnServerReads", Facts(false, true, 2, true, B::Bound), C::Read},
    {"OwnServerDoesNotAnswerTriesNextCycle", Facts(false, false, 2, true, B::Bound), C::Wait},
    {"TakenConnectsToWhoeverBoundIt", Facts(false, false, 1, true, B::Taken), C::Connect},
    {"TakenAndSilentIsAHeldPort", Facts(false, false, 2, true, B::Taken), C::WaitPortHeld},
    {"TakenThenConnectedReads", Facts(false, true, 2, true, B::Taken), C::Read},
    // SessionPorts=1: a server of another session or user is left, neither read nor replaced.
    {"ForeignServerWaits", Facts(false, true, 1, true, B::NotTried, true), C::WaitForeignServer},
    {"ForeignServerAfterTheBindWaits", Facts(false, true, 2, true, B::Taken, true), C::WaitForeignServer},
    {"StopBeforeAForeignServersLine", Facts(true, true, 1, true, B::NotTried, true), C::Wait},
    // A stop request wins over everything: no connect, no server, no read.
    {"StopBeforeTheFirstLook", Facts(true, false, 0, true, B::NotTried), C::Wait},
    {"StopWhereAServerWouldStart", Facts(true, false, 1, true, B::NotTried), C::Wait},
    {"StopAfterTheBind", Facts(true, false, 1, true, B::Bound), C::Wait},
    {"StopWhileConnected", Facts(true, true, 1, true, B::NotTried), C::Wait},
};

class Election : public testing::TestWithParam<ElectionCase> {};

TEST_P(Election, Decides)
{
    EXPECT_EQ(DecideElection(GetParam().facts), GetParam().choice);
}

INSTANTIATE_TEST_SUITE_P(Table, Election, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ElectionCase>& info) { return info.param.name; });

// Whatever a cycle finds, the election ends within a few steps: it never loops.
TEST(ElectionWalk, EveryPathEndsWithinFourSteps)
{
    for (bool entries : {false, true})
        for (bool answersFirst : {false, true})
            for (B bind : {B::Bound, B::Taken})
                for (bool answersSecond : {false, true}) {
                    ElectionFacts f;
                    f.hasSerialEntries = entries;
                    int steps = 0;
                    for (C c = DecideElection(f); c == C::Connect || c == C::StartServer; c = DecideElection(f)) {
                        ASSERT_LT(++steps, 4);
                        if (c == C::StartServer) {
                            EXPECT_TRUE(entries) << "a server started without an entry";
                            f.bind = bind;
                        } else {
                            f.connected = ++f.connectsTried == 1 ? answersFirst : answersSecond;
                        }
                    }
                }
}

struct AddressCase {
    const char* listen;
    const char* connect;
};

TEST(ElectionAddress, ClientConnectsWhereTheServerListens)
{
    const AddressCase cases[] = {
        {"", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.1"},
        {"192.168.5.20", "192.168.5.20"},
        {"127.0.0.2", "127.0.0.2"},
    };
    for (const AddressCase& c : cases)
        EXPECT_EQ(ServerAddressFor(c.listen), c.connect) << "listening on '" << c.listen << "'";
}

struct SessionPortCase {
    int32_t port;
    bool sessionPorts;
    uint32_t session;
    uint32_t console;
    int32_t expected;
};

TEST(ElectionSessionPort, EachRemoteSessionHasAPortOfItsOwn)
{
    const SessionPortCase cases[] = {
        {2010, false, 5, 1, 2010},    // without the key every session shares Port
        {2010, true, 1, 1, 2010},     // the console session keeps Port
        {2010, true, 0, 0, 2010},     // a machine whose console is session 0
        {2010, true, 5, 1, 2015},     // a remote session: Port + its id
        {2010, true, 2, 1, 2012},
        {65530, true, 5, 1, 65535},   // the last port there is
        {65530, true, 6, 1, 0},       // beyond it: no port, never a wrapped one
        {2010, true, 0xFFFFFFFFu, 1, 0},
    };
    for (const SessionPortCase& c : cases)
        EXPECT_EQ(SessionTcpPort(c.port, c.sessionPorts, c.session, c.console), c.expected)
            << "port " << c.port << ", key " << c.sessionPorts << ", session " << c.session << ", console "
            << c.console;
}

}  // namespace
