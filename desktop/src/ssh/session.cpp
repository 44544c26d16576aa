#include "desktop/src/ssh/session.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive, which serves clients too
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>

#include "common/encoding.h"
#include "common/text.h"
#include "desktop/src/ssh/bounded_queue.h"

namespace quilban::desktop::ssh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTimeoutText[] = "SSH-сервер не ответил за 15 секунд";
constexpr char kNoHostKeyText[] = "SSH-сервер не передал host key";
constexpr char kHostRefusedText[] = "SSH-клиент не принял адрес сервера: ";

std::string library_error(ssh_session s) {
    char const* e = ssh_get_error(s);
    return e && *e ? e : "SSH connection lost";
}

// Keeps the peer honest: after each quiet interval a keepalive goes out, and a peer that lets the
// allowed number of keepalives go unanswered (or stays silent past the inactivity limit) is cut
// off, so a host that stops answering ends the running command instead of hanging it. Quiet is
// measured by the kernel (time since the last data segment arrived), so a keepalive reply counts
// as an answer whatever libssh does with it.
class Liveness {
public:
    static constexpr std::uint64_t kKernelTickMs = 10;

    // False once the peer has been given up; its socket is then shut down, so every later step
    // fails in libssh while the channels stay valid until their owners free them.
    bool tick(ssh_session s) {
        if (given_up_ || !ssh_is_connected(s)) return false;
        auto const& cfg = client_config();
        auto const now = Clock::now();
        if (now < next_) return true;
        next_ = now + std::chrono::seconds(cfg.keepalive_interval_s);
        auto const quiet = quiet_for_ms(s);
        if (!quiet) return true;
        // Something came back since the last keepalive. The kernel counts in its own ticks (up to
        // 10 ms): on a near link the reply lands in the tick the keepalive left in, and the two
        // spans then read the same, so a reply within that much of the send still counts.
        if (last_sent_ && *quiet <= ms_since(*last_sent_, now) + kKernelTickMs) unanswered_ = 0;
        if (*quiet < std::uint64_t(cfg.keepalive_interval_s) * 1000) return true;
        if (unanswered_ >= cfg.keepalive_max_unanswered || *quiet >= std::uint64_t(cfg.inactivity_timeout_s) * 1000) {
            given_up_ = true;
            ::shutdown(ssh_get_fd(s), SHUT_RDWR);
            return false;
        }
        // libssh waits for the reply in blocking mode; the reply is judged by the quiet time
        // instead, so the request goes out without waiting. A reply to the previous keepalive
        // that libssh has not consumed yet makes the first call consume it; the second one then
        // sends the new keepalive.
        ssh_set_blocking(s, 0);
        ssh_send_keepalive(s);
        ssh_send_keepalive(s);
        ssh_set_blocking(s, 1);
        last_sent_ = now;
        ++unanswered_;
        return true;
    }

    bool given_up() const { return given_up_; }
    void restart() { next_ = Clock::now() + std::chrono::seconds(client_config().keepalive_interval_s); }

private:
    static std::uint64_t ms_since(Clock::time_point t, Clock::time_point now) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
    }
    static std::optional<std::uint64_t> quiet_for_ms(ssh_session s) {
        socket_t fd = ssh_get_fd(s);
        if (fd == SSH_INVALID_SOCKET) return std::nullopt;
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
        return info.tcpi_last_data_recv;  // ms since the last data segment arrived
    }

    Clock::time_point next_ = Clock::now() + std::chrono::seconds(client_config().keepalive_interval_s);
    std::optional<Clock::time_point> last_sent_;
    int unanswered_ = 0;
    bool given_up_ = false;
};

// What the protocol thread hands each request: the session and the connection's liveness state.
struct Protocol {
    ssh_session session;
    Liveness live;
};

struct ChannelMessage {
    enum class Kind { data, extended_data, exit_status, exit_signal, eof, close, failure, end } kind;
    std::string bytes;  // data, or the failure text
    std::uint32_t code = 0;
};
using MessageQueue = BoundedQueue<ChannelMessage>;

}  // namespace

class Connection {
public:
    Connection() : requests(client_config().request_queue) {}

    BoundedQueue<std::function<void(Protocol&)>> requests;
    std::thread thread;

    // The one-shot end of the connect: set by the protocol thread, read by connect_ssh.
    std::mutex mu;  // mu guards connect_done, connect_error and abandoned
    std::condition_variable connect_cv;
    bool connect_done = false;
    std::optional<std::string> connect_error;
    bool abandoned = false;
};

void HostKeySlot::store(HostKey key) {
    std::lock_guard lock(mu_);
    if (broken_) return;
    key_ = std::move(key);
}

Result<std::optional<HostKey>> HostKeySlot::copy() {
    std::lock_guard lock(mu_);
    if (broken_) return fail("SSH host key is unavailable");
    return key_;
}

void HostKeySlot::break_for_test() {
    std::lock_guard lock(mu_);
    broken_ = true;
}

Result<HostKey> describe_host_key(ssh_key key) {
    char const* name = ssh_key_type_to_char(ssh_key_type(key));
    // The SHA-256 of the key's wire encoding (the RFC 4253 public key blob).
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    if (!name || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0)
        return fail("unusable host key");
    std::string digest(reinterpret_cast<char*>(hash), len);
    ssh_clean_pubkey_hash(&hash);
    return HostKey{name, "SHA256:" + common::base64_encode(digest, common::base64_std_raw())};
}

bool ClientHandler::record_server_key(ssh_key server_key) {
    if (auto k = describe_host_key(server_key)) slot_->store(std::move(k.value()));
    return true;
}

ClientConfig const& client_config() {
    static ClientConfig const config;
    return config;
}

Session::Session(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        Session gone(std::move(*this));
        conn_ = std::move(other.conn_);
    }
    return *this;
}

Session::~Session() {
    if (!conn_) return;
    conn_->requests.close();
    if (conn_->thread.joinable()) conn_->thread.join();
}

namespace {

Status post(Connection& c, std::function<void(Protocol&)> f) {
    if (!c.requests.push(std::move(f))) return fail("SSH session is closed");
    return ok_status();
}

Status run_on(Connection& c, std::function<void(Protocol&)> f) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto st = post(c, [f = std::move(f), done](Protocol& p) {
        f(p);
        done->set_value();
    });
    if (!st) return st;
    finished.wait();
    return ok_status();
}

// Settles connect_ssh's wait; false when connect_ssh has already given up on the attempt.
bool finish_connect(Connection& c, std::optional<std::string> error) {
    std::lock_guard lock(c.mu);
    c.connect_done = true;
    c.connect_error = std::move(error);
    c.connect_cv.notify_all();
    return !c.abandoned;
}

// False when libssh refuses the host name; every other option takes what it is given.
bool set_options(ssh_session s, std::string const& host, std::uint16_t port) {
    auto const& cfg = client_config();
    unsigned int p = port;
    // A second over our limit, so that a silent server is always given up by our 15 s over the
    // whole connect, with its text, and never by libssh's own timeout at the same moment.
    long timeout = cfg.connect_limit_s + 1;
    bool no = false;
    std::uint64_t rekey_bytes = cfg.rekey_bytes;
    std::uint32_t rekey_time = cfg.rekey_time_s;
    // libssh checks host names more strictly than our address rule (labels of at most 63
    // characters, no "-" at either end of a label); a refused name would otherwise surface only
    // as "Hostname required" at the connect.
    if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) return false;
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    int quiet = SSH_LOG_NOLOG;  // the program keeps no log
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    // No ~/.ssh/config and no known-hosts files: the algorithm preferences stay the library's
    // own and the host key is judged by our callers, not by a file on this machine.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // libssh's own limit for each blocking step.
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    // One limit for both directions in libssh.
    ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
    return true;
}

void protocol_thread(std::shared_ptr<Connection> c, std::string host, std::uint16_t port, ClientHandler handler) {
    SessionPtr s(ssh_new());
    if (!s) {
        finish_connect(*c, "Failed to create SSH session");
        return;
    }
    if (!set_options(s.get(), host, port)) {
        finish_connect(*c, std::string(kHostRefusedText) + host);
        return;
    }
    if (ssh_connect(s.get()) != SSH_OK) {
        finish_connect(*c, library_error(s.get()));
        return;
    }
    // libssh has no host-key hook inside the key exchange; it hands the key over once the first
    // exchange is done, which is still before connect_ssh hears of the connection.
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s.get(), &raw) == SSH_OK) {
        KeyPtr key(raw);
        handler.record_server_key(key.get());
    }
    // Later blocking steps wait up to the inactivity limit; liveness decides beyond that.
    long timeout = client_config().inactivity_timeout_s;
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    if (!finish_connect(*c, std::nullopt)) return;

    Protocol p{s.get(), {}};
    for (;;) {
        bool timed_out = false;
        auto request = c->requests.pop_for(std::chrono::milliseconds(1000), timed_out);
        if (request) {
            (*request)(p);
            continue;
        }
        if (!timed_out) break;  // the handle was released
        if (!ssh_is_connected(p.session)) continue;
        // Between commands: answer what the server sent (its own keepalives) and keep ours going.
        ssh_event ev = ssh_event_new();
        if (ev) {
            ssh_event_add_session(ev, p.session);
            ssh_event_dopoll(ev, 0);
            ssh_event_remove_session(ev, p.session);
            ssh_event_free(ev);
        }
        p.live.tick(p.session);
    }
}

}  // namespace

Status Session::run(std::function<void(ssh_session)> f) {
    return run_on(*conn_, [f = std::move(f)](Protocol& p) { f(p.session); });
}

Result<Connected> connect_ssh(std::string_view host, std::uint16_t port) {
    auto const deadline = Clock::now() + std::chrono::seconds(client_config().connect_limit_s);
    auto slot = std::make_shared<HostKeySlot>();
    auto conn = std::make_shared<Connection>();
    conn->thread = std::thread(protocol_thread, conn, std::string(common::trim(host)), port, ClientHandler(slot));

    std::unique_lock lock(conn->mu);
    if (!conn->connect_cv.wait_until(lock, deadline, [&] { return conn->connect_done; })) {
        // The attempt is abandoned; its thread frees everything once libssh gives up on it.
        conn->abandoned = true;
        conn->thread.detach();
        return fail(kTimeoutText);
    }
    auto error = conn->connect_error;
    lock.unlock();
    Session session(conn);
    if (error) return fail(*error);
    auto key = slot->copy();
    if (!key) return fail(key.error());  // session released without a disconnect message
    if (!key.value()) return fail(kNoHostKeyText);
    auto k = std::move(*key.value());
    return Connected{std::move(session), std::move(k.algorithm), std::move(k.fingerprint)};
}

namespace {

struct Collector {
    MessageQueue* queue;
    bool closed = false;
};

int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
    auto* c = static_cast<Collector*>(user);
    c->queue->push({is_stderr ? ChannelMessage::Kind::extended_data : ChannelMessage::Kind::data,
                    std::string(static_cast<char const*>(data), len)});
    return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<Collector*>(user)->queue->push({ChannelMessage::Kind::eof, {}});
}
void on_close(ssh_session, ssh_channel, void* user) {
    auto* c = static_cast<Collector*>(user);
    c->closed = true;
    c->queue->push({ChannelMessage::Kind::close, {}});
}
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<Collector*>(user)->queue->push(
        {ChannelMessage::Kind::exit_status, {}, static_cast<std::uint32_t>(status)});
}
void on_exit_signal(ssh_session, ssh_channel, char const*, int, char const*, char const*, void* user) {
    static_cast<Collector*>(user)->queue->push({ChannelMessage::Kind::exit_signal, {}});
}

// Runs on the protocol thread: opens the channel, sends exec, the input and EOF, then feeds every
// message to the caller's queue until the channel's stream ends. Always ends with `failure` (before
// anything was collected) or `end`.
void exec_job(Protocol& p, std::string const& command, std::optional<std::string> const& input,
              std::shared_ptr<MessageQueue> const& queue) {
    ssh_session s = p.session;
    auto failed = [&] {
        queue->push({ChannelMessage::Kind::failure,
                     p.live.given_up() ? "SSH connection lost: the server stopped answering" : library_error(s)});
    };
    if (p.live.given_up()) return failed();
    ChannelPtr ch(ssh_channel_new(s));
    if (!ch) return failed();
    if (ssh_channel_open_session(ch.get()) != SSH_OK) return failed();

    Collector collector{queue.get()};
    ssh_channel_callbacks_struct cb{};
    cb.userdata = &collector;
    cb.channel_data_function = on_data;
    cb.channel_eof_function = on_eof;
    cb.channel_close_function = on_close;
    cb.channel_exit_status_function = on_exit_status;
    cb.channel_exit_signal_function = on_exit_signal;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch.get(), &cb);

    // libssh waits for the exec reply; a refusal by the server is not ours to report (the
    // channel's end tells), only a connection that failed under it.
    if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK && !ssh_is_connected(s)) return failed();
    // A command that ends before it has read all its input (a full disk under "cat", an early
    // "exit") closes the channel under the writer: that is the command's result, collected
    // below with its error output and exit status, not a failure of the connection.
    auto remote_ended = [&] {
        return ssh_is_connected(s) && !p.live.given_up() && (collector.closed || ssh_channel_is_closed(ch.get()) != 0);
    };
    bool cut_short = false;
    if (input && !input->empty()) {
        std::size_t off = 0;
        while (off < input->size()) {
            auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(input->size() - off, 1u << 20));
            int w = ssh_channel_write(ch.get(), input->data() + off, chunk);
            if (w <= 0 && remote_ended()) {
                cut_short = true;
                break;
            }
            if (w == SSH_ERROR || (w == 0 && !p.live.tick(s))) return failed();
            off += static_cast<std::size_t>(w);
        }
    }
    if (!cut_short && ssh_channel_send_eof(ch.get()) != SSH_OK && !remote_ended()) return failed();

    ssh_event ev = ssh_event_new();
    if (ev) {
        ssh_event_add_session(ev, s);
        p.live.restart();
        while (!collector.closed && ssh_is_connected(s)) {
            if (ssh_event_dopoll(ev, 1000) == SSH_ERROR && !ssh_is_connected(s)) break;
            if (!p.live.tick(s)) break;
        }
        ssh_event_remove_session(ev, s);
        ssh_event_free(ev);
    }
    ssh_remove_channel_callbacks(ch.get(), &cb);
    ch.reset();
    queue->push({ChannelMessage::Kind::end, {}});
}

}  // namespace

Result<CommandOutput> exec_command(Session& session, std::string const& command,
                                   std::optional<std::string_view> standard_input) {
    auto queue = std::make_shared<MessageQueue>(client_config().channel_queue);
    std::optional<std::string> input;
    if (standard_input) input.emplace(*standard_input);
    auto st = post(session.connection(),
                   [command, input = std::move(input), queue](Protocol& p) { exec_job(p, command, input, queue); });
    if (!st) return fail(st.error());

    std::string out, err;
    std::optional<std::uint32_t> status;
    while (auto m = queue->pop()) {
        using K = ChannelMessage::Kind;
        if (m->kind == K::failure) {
            queue->close();
            return fail(std::move(m->bytes));
        }
        if (m->kind == K::end) break;
        if (m->kind == K::data)
            out += m->bytes;
        else if (m->kind == K::extended_data)
            err += m->bytes;
        else if (m->kind == K::exit_status)
            status = m->code;
    }
    queue->close();
    return CommandOutput{common::repair_utf8(out), common::repair_utf8(err), status.value_or(255)};
}

Result<CommandOutput> run_checked(Session& session, std::string const& command) {
    auto r = exec_command(session, command, std::nullopt);
    if (!r) return r;
    if (r->exit_status == 0) return r;
    auto detail = common::trim(r->error_output);
    if (detail.empty()) detail = common::trim(r->standard_output);
    return fail("Команда на сервере завершилась с ошибкой: " + std::string(detail));
}

std::string upload_command(std::string const& remote_path, std::uint32_t mode) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%o", mode);
    return "umask 077; cat > " + remote_path + " && chmod " + octal + " " + remote_path;
}

Status upload_remote_file(Session& session, std::string const& remote_path, std::string_view contents,
                          std::uint32_t mode) {
    auto r = exec_command(session, upload_command(remote_path, mode), contents);
    if (!r) return fail(r.error());
    if (r->exit_status == 0) return ok_status();
    // The server's own words name the cause (a full /tmp, a missing directory); the status tells
    // the rest when it said nothing.
    std::string const detail(common::trim(r->error_output));
    std::string const status = "код завершения " + std::to_string(r->exit_status);
    return fail("Не удалось загрузить файл: " + (detail.empty() ? status : detail + " (" + status + ")"));
}

void disconnect(Session& session, std::uint32_t, std::string_view, std::string_view) {
    (void)session.run([](ssh_session s) {
        if (ssh_is_connected(s)) ssh_disconnect(s);  // reason 11, by application
    });
}

namespace {
Result<AuthOutcome> auth_outcome(int rc, ssh_session s) {
    if (rc == SSH_AUTH_SUCCESS) return AuthOutcome::accepted;
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return AuthOutcome::refused;
    return fail(library_error(s));
}
}  // namespace

Result<AuthOutcome> authenticate_password(Session& session, std::string const& user, std::string const& password) {
    std::optional<Result<AuthOutcome>> out;
    auto st = session.run(
        [&](ssh_session s) { out.emplace(auth_outcome(ssh_userauth_password(s, user.c_str(), password.c_str()), s)); });
    if (!st) return fail(st.error());
    return std::move(*out);
}

Result<AuthOutcome> authenticate_key(Session& session, std::string const& user, ssh_key key) {
    std::optional<Result<AuthOutcome>> out;
    auto st =
        session.run([&](ssh_session s) { out.emplace(auth_outcome(ssh_userauth_publickey(s, user.c_str(), key), s)); });
    if (!st) return fail(st.error());
    return std::move(*out);
}

}  // namespace quilban::desktop::ssh
