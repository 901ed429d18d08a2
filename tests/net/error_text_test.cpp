// Socket error texts, the socket exception and the address record.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <exception>
#include <string>
#include <type_traits>
#include "net/SockAddr.h"
#include "net/SyncSock.h"
#include "net/SyncSockException.h"

namespace {

const char kUnknown[] = "Неизвестная ошибка.";

// Every number the table lists has a text that names it ("#nnnnn" and three spaces) and says
// something; every other number, on either side of each listed one, is the unknown text. The
// texts themselves are the table's data: a few that other messages rely on are checked whole.
TEST(SockErrorText, EveryListedNumberAndTheOthers)
{
    const int listed[] = {0,     10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10037, 10038, 10039,
                          10040, 10041, 10042, 10043, 10044, 10045, 10046, 10047, 10048, 10049, 10050, 10051,
                          10052, 10053, 10054, 10055, 10056, 10057, 10058, 10059, 10060, 10061, 10062, 10063,
                          10064, 10065, 10091, 10092, 10093, 10101, 11001, 11002, 11003, 11004};
    std::set<int> numbers(std::begin(listed), std::end(listed));
    for (int code : listed) {
        SCOPED_TRACE(code);
        char head[16];
        std::snprintf(head, sizeof head, "#%05d   ", code);
        const std::string text = GetSockErrorText(code);
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_GT(text.size(), std::strlen(head) + 3) << text;
        EXPECT_EQ(text.back(), '.') << text;
        for (int neighbour : {code - 1, code + 1}) {
            if (!numbers.count(neighbour)) {
                EXPECT_STREQ(GetSockErrorText(neighbour), kUnknown) << neighbour;
            }
        }
    }
    for (int code : {2147483647, -1, -10061, -2147483647 - 1})
        EXPECT_STREQ(GetSockErrorText(code), kUnknown) << code;
    EXPECT_STREQ(GetSockErrorText(10004), "#10004   Interrupted system call.");
    EXPECT_STREQ(GetSockErrorText(10061), "#10061   Connection refused.");
    EXPECT_STREQ(GetSockErrorText(0), "#00000   Ошибок нет.");
}

TEST(SockErrorText, RussianTextsAreWindows1251Bytes)
{
    EXPECT_STREQ(GetSockErrorText(12345), "\xCD\xE5\xE8\xE7\xE2\xE5\xF1\xF2\xED\xE0\xFF \xEE\xF8\xE8\xE1\xEA\xE0.");
    EXPECT_STREQ(GetSockErrorText(0), "#00000   \xCE\xF8\xE8\xE1\xEE\xEA \xED\xE5\xF2.");
}

TEST(SyncSockException, MessageIsWhereAndText)
{
    CSyncSockException e("CSyncSock::Connect", GetSockErrorText(10061));
    EXPECT_STREQ(e.GetMessage(), "Error (CSyncSock::Connect): #10061   Connection refused.");
    CSyncSockException copy = e;
    EXPECT_STREQ(copy.GetMessage(), e.GetMessage());
    // The text is data, never a format.
    EXPECT_STREQ(CSyncSockException("w", "%s %n %d").GetMessage(), "Error (w): %s %n %d");
}

TEST(SyncSockException, MessageIsCutAt255Characters)
{
    const std::string head = "Error (CSyncSock::Receive): ";
    struct Case {
        size_t textLength;
        size_t messageLength;
    } cases[] = {
        {255 - head.size(), 255},
        {256 - head.size(), 255},
        {5000, 255},
        {10, head.size() + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textLength);
        std::string text;
        for (size_t i = 0; i < c.textLength; ++i)
            text += static_cast<char>('a' + i % 26);
        CSyncSockException e("CSyncSock::Receive", text.c_str());
        EXPECT_EQ(std::strlen(e.GetMessage()), c.messageLength);
        EXPECT_EQ(std::string(e.GetMessage()), (head + text).substr(0, c.messageLength));
    }
    // The longest system message fits whole.
    CSyncSockException longest("CSyncSock::Receive", GetSockErrorText(10093));
    EXPECT_EQ(std::string(longest.GetMessage()), head + GetSockErrorText(10093));
}

// Checked when this file compiles: caught only as itself, a message buffer and nothing else.
static_assert(!std::is_base_of<std::exception, CSyncSockException>::value, "caught only as itself");
static_assert(sizeof(CSyncSockException) == 256, "a message buffer and nothing else");

std::string Bytes(const CSockAddr& a)
{
    return std::string(reinterpret_cast<const char*>(&a.addr), sizeof a.addr);
}

TEST(SockAddr, Layout)
{
    CSyncSock startup;  // the name lookup needs the socket library started
    const std::string loopback2010("\x02\x00\x07\xDA\x7F\x00\x00\x01", 8);
    struct Case {
        CSockAddr addr;
        std::string first8;
    } cases[] = {
        {CSockAddr("127.0.0.1", 2010), loopback2010},
        {CSockAddr(0x7F000001u, 2010), loopback2010},
        {CSockAddr(0u, 80), std::string("\x02\x00\x00\x50\x00\x00\x00\x00", 8)},  // the any-address
        {CSockAddr("10.20.30.40", 65535), std::string("\x02\x00\xFF\xFF\x0A\x14\x1E\x28", 8)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bytes(c.addr).substr(0, 8), c.first8);
        EXPECT_EQ(c.addr.addr.sin_family, AF_INET);
    }
    static_assert(CSockAddr::Size == 16, "always passed with length 16");
}

TEST(SockAddr, TextThatIsNoAddressGivesTheNoAddressValue)
{
    CSyncSock startup;
    for (const char* text : {"not an address", "1.2.3.4 5", "\x01\xFF"}) {
        SCOPED_TRACE(text);
        CSockAddr a(text, 2010);
        EXPECT_EQ(a.addr.sin_family, AF_INET);
        EXPECT_EQ(a.addr.sin_port, htons(2010));
        EXPECT_EQ(a.addr.sin_addr.s_addr, inet_addr(text));
    }
    EXPECT_EQ(CSockAddr("not an address", 1).addr.sin_addr.s_addr, INADDR_NONE);
}

}  // namespace
