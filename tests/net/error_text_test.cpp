// Socket error texts, the socket exception and the address record.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include "net/SockAddr.h"
#include "net/SyncSock.h"
#include "net/SyncSockException.h"

namespace {

const char kUnknown[] = "Неизвестная ошибка.";

TEST(SockErrorText, EveryListedNumberAndTheOthers)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "#00000   Ошибок нет."},
        {10004, "#10004   Interrupted system call."},
        {10009, "#10009   Bad file number."},
        {10013, "#10013   Permission denied."},
        {10014, "#10014   Bad address."},
        {10022, "#10022   Invalid argument."},
        {10024, "#10024   Too many open files."},
        {10035, "#10035   Operation would block."},
        {10036, "#10036   Operation now in progress. This error is returned if any Windows Sockets API function is called while a blocking function is in progress."},
        {10037, "#10037   Operation already in progress."},
        {10038, "#10038   Socket operation on nonsocket."},
        {10039, "#10039   Destination address required."},
        {10040, "#10040   Message too long."},
        {10041, "#10041   Protocol wrong type for socket."},
        {10042, "#10042   Protocol not available."},
        {10043, "#10043   Protocol not supported."},
        {10044, "#10044   Socket type not supported."},
        {10045, "#10045   Operation not supported on socket."},
        {10046, "#10046   Protocol family not supported."},
        {10047, "#10047   Address family not supported by protocol family."},
        {10048, "#10048   Address already in use."},
        {10049, "#10049   Cannot assign requested address."},
        {10050, "#10050   Network is down. This error may be reported at any time if the Windows Sockets implementation detects an underlying failure."},
        {10051, "#10051   Network is unreachable."},
        {10052, "#10052   Network dropped connection on reset."},
        {10053, "#10053   Software caused connection abort."},
        {10054, "#10054   Connection reset by peer."},
        {10055, "#10055   No buffer space available."},
        {10056, "#10056   Socket is already connected."},
        {10057, "#10057   Socket is not connected."},
        {10058, "#10058   Cannot send after socket shutdown."},
        {10059, "#10059   Too many references: cannot splice."},
        {10060, "#10060   Connection timed out."},
        {10061, "#10061   Connection refused."},
        {10062, "#10062   Too many levels of symbolic links."},
        {10063, "#10063   File name too long."},
        {10064, "#10064   Host is down."},
        {10065, "#10065   No route to host."},
        {10091, "#10091   Returned by WSAStartup(), indicating that the network subsystem is unusable."},
        {10092, "#10092   Returned by WSAStartup(), indicating that; the Windows Sockets DLL cannot support this application."},
        {10093, "#10093   Winsock not initialized. This message is returned by any function except WSAStartup(), indicating that a successful WSAStartup() has not yet been performed."},
        {10101, "#10101   Disconnect."},
        {11001, "#11001   Host not found. This message indicates that the key (name, address, and so on) was not found."},
        {11002, "#11002   Nonauthoritative host not found. This error may suggest that the name service itself is not functioning."},
        {11003, "#11003   Nonrecoverable error. This error may suggest that the name service itself is not functioning."},
        {11004, "#11004   Valid name, no data record of requested type. This error indicates that the key (name, address, and so on) was not found."},
        // Not listed: between listed numbers, above the last, below the first, negative.
        {1, kUnknown},
        {10005, kUnknown},
        {10066, kUnknown},
        {10090, kUnknown},
        {10094, kUnknown},
        {10100, kUnknown},
        {10102, kUnknown},
        {11000, kUnknown},
        {11005, kUnknown},
        {2147483647, kUnknown},
        {-1, kUnknown},
        {-10061, kUnknown},
        {-2147483647 - 1, kUnknown},
    };
    static_assert(sizeof cases / sizeof cases[0] == 46 + 13, "all listed numbers are checked");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(GetSockErrorText(c.code), c.text);
    }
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

TEST(SyncSockException, IsNotAStandardException)
{
    static_assert(!std::is_base_of<std::exception, CSyncSockException>::value, "caught only as itself");
    static_assert(sizeof(CSyncSockException) == 256, "a message buffer and nothing else");
}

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
