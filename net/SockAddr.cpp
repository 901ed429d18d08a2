/*
 * Builds IPv4 socket addresses, converting host-order values to network order, each on top of the
 * zeroed default.
 */
#include "net/SockAddr.h"
#include <cstring>

CSockAddr::CSockAddr()
{
    std::memset(&addr, 0, sizeof addr);
}

CSockAddr::CSockAddr(uint32_t hostNumber, uint16_t port) : CSockAddr()
{
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(hostNumber);
}

CSockAddr::CSockAddr(const char* host, uint16_t port) : CSockAddr()
{
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const hostent* he = host ? gethostbyname(host) : nullptr;
    // Only an IPv4 answer with an address is used; otherwise inet_addr parses the text, and a null
    // host gets INADDR_NONE.
    if (he && he->h_addrtype == AF_INET && he->h_addr_list && he->h_addr_list[0])
        std::memcpy(&addr.sin_addr, he->h_addr_list[0], sizeof addr.sin_addr);
    else
        addr.sin_addr.s_addr = host ? inet_addr(host) : INADDR_NONE;
}
