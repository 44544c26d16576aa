#pragma once
// A test host (see README.md beside this file) from a C++ test: started on construction through
// the testhost script, owned by the test process (it ends by itself if the test is killed) and
// stopped by the destructor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilban::tests::e2e {

struct RunResult {
    int status = -1;  // exit status; 128 + signal number when a signal ended the program
    std::string out;
    std::string err;
};

// Runs a program (no shell) with `input` as its standard input and collects both outputs.
RunResult run_program(std::vector<std::string> const& argv, std::string_view input = {});

using KeyValues = std::vector<std::pair<std::string, std::string>>;
// The `key=value` lines of text, in order; other lines are passed over.
KeyValues parse_key_values(std::string const& text);
// The value of the first `key` in kv, or empty.
std::string value_of(KeyValues const& kv, std::string const& key);

// Whether this machine can run test hosts: root, with unshare, nsenter and sshd.
bool test_hosts_supported();

// A TCP port that is free on every interface at the moment of asking (0 if none was found). The
// hosts share the machine's network, so a node on a host listens where this looked.
std::uint16_t free_tcp_port();

// The whole file, or nothing when it cannot be read.
std::string read_file(std::string const& path);

// A deployment token the node accepts: version 1, the group id and title given, an owner and a
// fresh 32-byte secret. The title goes into the JSON as it is: no quotes or backslashes.
std::string make_deployment_token(std::string const& group_id, std::string const& title);

class TestHost {
public:
    // `name` is made unique with the test's pid; `variants` are "nosystemd", "nosudo", "aarch64", "ufw".
    // Gives nothing and sets `error` when the host did not start.
    static std::unique_ptr<TestHost> start(std::string const& name, std::vector<std::string> const& variants,
                                           std::string* error = nullptr);
    ~TestHost();
    TestHost(TestHost const&) = delete;
    TestHost& operator=(TestHost const&) = delete;

    std::string const& name() const { return name_; }
    std::uint16_t port() const { return port_; }
    std::string const& dir() const { return dir_; }
    // "root", "sudoer" or "sudoask".
    std::string password(std::string const& user) const;
    // Client private key accepted by every account: "ed25519", "ecdsa" or "rsa".
    std::string key_path(std::string const& kind) const;
    // The host's public key file for "ed25519", "ecdsa" or "rsa".
    std::string host_key_path(std::string const& kind) const;

    // Runs a program as root inside the host.
    RunResult exec(std::vector<std::string> const& argv, std::string_view input = {}) const;
    // Runs `script` with sh -c as root inside the host.
    RunResult sh(std::string const& script, std::string_view input = {}) const;

    // Ends the host now; the destructor does nothing afterwards.
    void stop();

private:
    TestHost() = default;
    std::string name_;
    std::string dir_;
    std::uint16_t port_ = 0;
    KeyValues accounts_;
    bool running_ = false;
};

}  // namespace quilban::tests::e2e
