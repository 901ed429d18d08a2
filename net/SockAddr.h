#pragma once
#include <winsock2.h>
#include <cstdint>

// An IPv4 socket address (sockaddr_in, 16 bytes), always passed with length 16.
struct CSockAddr {
    sockaddr_in addr;

    CSockAddr();
    // Host number in host byte order (0 is the any-address).
    CSockAddr(uint32_t hostNumber, uint16_t port);
    // Resolved with gethostbyname; when that finds nothing, parsed as dotted text with
    // inet_addr, whose no-address value is taken as it is.
    CSockAddr(const char* host, uint16_t port);

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&addr); }
    static constexpr int Size = sizeof(sockaddr_in);
};
static_assert(sizeof(sockaddr_in) == 16, "the address record is 16 bytes");
