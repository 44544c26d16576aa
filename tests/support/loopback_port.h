#pragma once
// A port for a test's own server to listen on. It is taken below the range the kernel hands out to
// outgoing connections: a port from that range can go to some client's connection between the
// pick and the server's bind (a busy machine opens thousands of them), and the server then fails
// with "address already in use". Tests in other processes pick at the same time, so the pick is
// random and checked by binding the port on every interface.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace quilban::tests {

inline std::uint16_t FreeLoopbackPort() {
    unsigned low = 32768;  // the kernel's default start of the outgoing range
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    constexpr unsigned kFirst = 10000;
    const bool below = low > kFirst + 1000;
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<unsigned> in(kFirst, below ? low - 1 : kFirst);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = below ? htons(static_cast<std::uint16_t>(in(pick))) : 0;
        socklen_t len = sizeof a;
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        ::close(fd);
        if (ok) return ntohs(a.sin_port);
    }
    return 0;
}

}  // namespace quilban::tests
