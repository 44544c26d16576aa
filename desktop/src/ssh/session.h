#pragma once
// The desktop program's SSH client: one connection per `Session`, whose protocol thread owns the
// libssh session; callers talk to it through a bounded request queue and read each command's
// channel messages from a bounded queue of their own. The host key is recorded during the key
// exchange and never judged here: the callers decide (inspection shows it, the deploy compares it
// with the one the user accepted before any credential is sent).
#include <libssh/libssh.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/record/result.h"

namespace quilban::desktop::ssh {

struct SessionDeleter {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelDeleter {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct HostKey {
    std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", …
    std::string fingerprint;  // "SHA256:" and 43 characters of unpadded standard base64
};

// The one piece of state shared between a connection's protocol thread and the connecting code.
class HostKeySlot {
public:
    // Replaces the pair; a broken slot drops it.
    void store(HostKey key);
    // The pair, nothing when none was stored, or "SSH host key is unavailable" when broken.
    Result<std::optional<HostKey>> copy();
    void break_for_test();

private:
    std::mutex mu_;  // mu_ guards key_ and broken_
    std::optional<HostKey> key_;
    bool broken_ = false;
};

// The algorithm name and fingerprint of a public key, as OpenSSH prints them.
Result<HostKey> describe_host_key(ssh_key key);

// The handler the protocol thread runs for one connection; it answers the host-key check only.
class ClientHandler {
public:
    explicit ClientHandler(std::shared_ptr<HostKeySlot> slot) : slot_(std::move(slot)) {}
    // Records the server's key and accepts it, always.
    bool record_server_key(ssh_key server_key);

private:
    std::shared_ptr<HostKeySlot> slot_;
};

// The fixed client configuration. libssh 0.10 takes the re-key limits (one data limit for both
// directions) and its per-step timeout; keepalive and inactivity are ours (libssh has no client
// keepalive); the queues are ours. The channel window and packet size offered to the server and
// the group-exchange sizes are not settable in libssh 0.10: it offers its own and grows the window
// as data is read. They stand here as the values this program means.
struct ClientConfig {
    int inactivity_timeout_s = 60;
    int keepalive_interval_s = 15;
    int keepalive_max_unanswered = 2;
    std::uint64_t rekey_bytes = 1'073'741'824;
    std::uint32_t rekey_time_s = 3600;
    std::uint32_t channel_window = 2'097'152;
    std::uint32_t max_packet = 32'768;
    int dh_group_min_bits = 3072, dh_group_preferred_bits = 8192, dh_group_max_bits = 8192;
    std::size_t channel_queue = 100;
    std::size_t request_queue = 10;
    int connect_limit_s = 15;
};
ClientConfig const& client_config();

struct CommandOutput {
    std::string standard_output;      // channel data, UTF-8 repaired
    std::string error_output;         // extended data of any type code, UTF-8 repaired
    std::uint32_t exit_status = 255;  // the last one reported; 255 when none arrived
};

class Connection;

// The session handle: owned by the caller; releasing it ends the protocol thread and closes the
// connection (without a disconnect message of its own).
class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Runs f on the protocol thread, waiting while the request queue is full, and then for f to
    // finish. Fails only when the protocol thread has already ended.
    Status run(std::function<void(ssh_session)> f);

    Connection& connection() { return *conn_; }

    explicit Session(std::shared_ptr<Connection> c);

private:
    std::shared_ptr<Connection> conn_;
};

struct Connected;
// Connects and completes the first key exchange within 15 s; no authentication.
Result<Connected> connect_ssh(std::string_view host, std::uint16_t port);

struct Connected {
    Session session;
    std::string algorithm;
    std::string fingerprint;
};

Result<CommandOutput> exec_command(Session& session, std::string const& command,
                                   std::optional<std::string_view> standard_input);
Result<CommandOutput> run_checked(Session& session, std::string const& command);
Status upload_remote_file(Session& session, std::string const& remote_path, std::string_view contents,
                          std::uint32_t mode);
// The command upload_remote_file runs: the mode in octal digits, without prefix.
std::string upload_command(std::string const& remote_path, std::uint32_t mode);

// The disconnect message: reason 11 (by application). libssh 0.10 writes its own description and
// language tag into the message; ours are kept for the day it takes them. The result is ignored by
// both callers.
void disconnect(Session& session, std::uint32_t reason, std::string_view description, std::string_view language);

enum class AuthOutcome { accepted, refused };
Result<AuthOutcome> authenticate_password(Session& session, std::string const& user, std::string const& password);
// Public-key login; for RSA keys libssh signs with the best hash the server announced in
// server-sig-algs: SHA-512, then SHA-256, else the SHA-1 "ssh-rsa" form.
Result<AuthOutcome> authenticate_key(Session& session, std::string const& user, ssh_key key);

}  // namespace quilban::desktop::ssh
