// The SSH layer's parts that need no server: the upload command, the host-key slot and the
// connect limits against loopback sockets that never speak or refuse.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/src/ssh/session.h"
#include "desktop/tests/ssh/loopback.h"

namespace quilban::desktop::ssh {
namespace {
using test_support::free_port;

// A loopback socket that listens and never speaks.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 4);
    }
    ~SilentListener() { close(fd); }
};

TEST(UploadCommand, ModeInOctal) {
    EXPECT_EQ(upload_command("/tmp/x", 448), "umask 077; cat > /tmp/x && chmod 700 /tmp/x");
    EXPECT_EQ(upload_command("/tmp/x", 384), "umask 077; cat > /tmp/x && chmod 600 /tmp/x");
    EXPECT_EQ(upload_command("/tmp/x", 0), "umask 077; cat > /tmp/x && chmod 0 /tmp/x");
}

TEST(HostKeySlotTest, BrokenSlotDropsKeysAndSaysSo) {
    HostKeySlot slot;
    EXPECT_FALSE(slot.copy().value());
    slot.store({"ssh-ed25519", "SHA256:a"});
    slot.store({"ssh-rsa", "SHA256:b"});
    EXPECT_EQ(slot.copy().value()->algorithm, "ssh-rsa");
    slot.break_for_test();
    slot.store({"ssh-ed25519", "SHA256:c"});
    auto c = slot.copy();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "SSH host key is unavailable");
}

TEST(ConnectLimits, SilentPortFailsAfterTheLimit) {
    SilentListener silent;  // accepts (the kernel does) and never speaks
    auto r = connect_ssh("127.0.0.1", silent.port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SSH-сервер не ответил за 15 секунд");
}

// Names our address check lets through but libssh refuses are answered at once, in our words.
TEST(ConnectLimits, HostNamesLibsshRefusesAreSaidSo) {
    std::string const long_label(64, 'a');
    for (std::string host :
         {long_label + ".example", std::string("node-"), std::string("node.example-"), std::string("-node.example")}) {
        SCOPED_TRACE(host);
        auto r = connect_ssh(" " + host + " ", 22);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "SSH-клиент не принял адрес сервера: " + host);
    }
}

TEST(ConnectLimits, RefusedPortFailsWithTheLibrarysText) {
    std::uint16_t port = free_port();  // closed again: nothing listens
    auto r = connect_ssh("127.0.0.1", port);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), "SSH-сервер не ответил за 15 секунд");
    EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace quilban::desktop::ssh
