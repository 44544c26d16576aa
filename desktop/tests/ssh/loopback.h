#pragma once
// Small helpers the SSH and deploy tests share: loopback ports, waiting for a listener, files.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/loopback_port.h"

namespace quilban::desktop::test_support {

// A port nothing listens on at the moment.
inline std::uint16_t free_port() { return quilban::tests::FreeLoopbackPort(); }

// Waits (bounded, about 20 s) until something accepts connections on the loopback port.
inline bool wait_for_listener(std::uint16_t port) {
    for (int i = 0; i < 400; ++i) {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool const ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        ::usleep(50'000);
    }
    return false;
}

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace quilban::desktop::test_support
