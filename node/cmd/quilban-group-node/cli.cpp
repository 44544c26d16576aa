#include "node/cmd/quilban-group-node/cli.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "common/encoding.h"
#include "common/text.h"
#include "node/internal/config/config.h"
#include "node/internal/model/json_reader.h"
#include "node/internal/api/api.h"
#include "node/internal/hub/hub.h"
#include "node/internal/httpd/server.h"
#include "node/internal/store/store.h"

namespace quilban::node::cmd {
namespace {

using TextResult = boost::system::result<std::string, std::string>;
using TokenResult = boost::system::result<model::DeploymentToken, std::string>;

TextResult textError(std::string e) { return TextResult(boost::system::in_place_error, std::move(e)); }
TokenResult tokenError(std::string e) { return TokenResult(boost::system::in_place_error, std::move(e)); }

// Writes everything; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t const n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Flags as Go's flag package parses them; complaints and the usage summary go to stderr.
class FlagSet {
public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    void String(std::string name, std::string usage, std::string* value) {
        flags_.push_back({std::move(name), std::move(usage), value});
    }

    // The error text, or nullopt. Parsing stops at the first argument that is not a flag.
    std::optional<std::string> Parse(std::vector<std::string> args) {
        std::size_t i = 0;
        while (i < args.size()) {
            std::string const& s = args[i];
            if (s.size() < 2 || s[0] != '-') return std::nullopt;
            std::size_t minuses = 1;
            if (s[1] == '-') {
                minuses = 2;
                if (s.size() == 2) return std::nullopt;  // "--" ends the flags
            }
            std::string name = s.substr(minuses);
            if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
            ++i;
            bool hasValue = false;
            std::string value;
            if (auto eq = name.find('=', 1); eq != std::string::npos) {
                value = name.substr(eq + 1);
                hasValue = true;
                name.resize(eq);
            }
            Flag const* flag = nullptr;
            for (auto const& f : flags_) {
                if (f.name == name) flag = &f;
            }
            if (!flag) {
                if (name == "help" || name == "h") {
                    usage();
                    return std::string("flag: help requested");
                }
                return fail("flag provided but not defined: -" + name);
            }
            if (!hasValue && i < args.size()) {
                value = args[i++];
                hasValue = true;
            }
            if (!hasValue) return fail("flag needs an argument: -" + name);
            *flag->value = value;
        }
        return std::nullopt;
    }

private:
    struct Flag {
        std::string name;
        std::string usage;
        std::string* value;
    };

    std::string fail(std::string text) {
        writeAll(2, text + "\n");
        usage();
        return text;
    }

    void usage() const {
        std::string out = "Usage of " + name_ + ":\n";
        for (auto const& f : flags_) { out += "  -" + f.name + " string\n    \t" + f.usage + "\n"; }
        writeAll(2, out);
    }

    std::string name_;
    std::vector<Flag> flags_;
};

// Services start with a soft open-file limit of 1024 unless their unit says otherwise: a
// thousand idle connections would take the node offline. The hard limit is what the host grants.
void raiseOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

std::string sysError(std::string_view op, std::string_view path, int err) {
    return std::string(op) + " " + std::string(path) + ": " + config::ErrnoText(err);
}

}  // namespace

TextResult readToken(std::string_view rawPath) {
    std::string const path(common::trim(rawPath));
    std::string data;
    char buf[8192];
    if (path.empty()) {
        // Standard input is cut at 64 KiB; the rest is left unread.
        constexpr std::size_t kLimit = 65536;
        while (data.size() < kLimit) {
            ssize_t const n = ::read(0, buf, std::min(sizeof buf, kLimit - data.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return textError(sysError("read", "/dev/stdin", errno));
            }
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
    } else {
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return textError(sysError("open", path, errno));
        for (;;) {
            ssize_t const n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                int const e = errno;
                ::close(fd);
                return textError(sysError("read", path, e));
            }
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    std::string_view const text = common::trim(data);
    if (text.empty()) return textError("deployment token is empty");
    return TextResult(boost::system::in_place_value, text);
}

TokenResult decodeDeploymentToken(std::string_view text) {
    common::Base64Options opt = common::base64_url_raw();
    opt.skip_newlines = true;
    opt.strict_trailing_bits = false;
    auto const decoded = common::base64_decode(common::trim(text), opt);
    if (!decoded.bytes) {
        return tokenError("decode deployment token: illegal base64 data at input byte " +
                          std::to_string(decoded.error_offset));
    }
    model::JSONValue v;
    std::size_t end = 0;
    std::string err;
    if (!model::ReadFirstValue(*decoded.bytes, v, end, err)) return tokenError("parse deployment token: " + err);
    model::DeploymentToken t;
    model::Binder b(true);
    b.Object(v, "DeploymentToken", "model.DeploymentToken",
             {
                 {"v", [&](model::JSONValue const& x) { b.Int(x, t.Version); }},
                 {"group_id", [&](model::JSONValue const& x) { b.String(x, t.GroupID); }},
                 {"title", [&](model::JSONValue const& x) { b.String(x, t.Title); }},
                 {"owner",
                  [&](model::JSONValue const& x) {
                      b.Object(
                          x, "OwnerProfile", "model.OwnerProfile",
                          {
                              {"display_name", [&](model::JSONValue const& y) { b.String(y, t.Owner.DisplayName); }},
                              {"username", [&](model::JSONValue const& y) { b.String(y, t.Owner.Username); }},
                              {"avatar_url", [&](model::JSONValue const& y) { b.String(y, t.Owner.AvatarURL); }},
                          });
                  }},
                 {"secret", [&](model::JSONValue const& x) { b.String(x, t.Secret); }},
             });
    if (!b.ok()) return tokenError("parse deployment token: " + b.error());
    return t;
}

std::optional<std::string> provision(std::vector<std::string> const& args) {
    std::string tokenFile;
    FlagSet flags("provision");
    flags.String("token-file", "deployment token file; defaults to stdin", &tokenFile);
    if (auto err = flags.Parse(args)) return err;

    auto cfg = config::Load();
    if (!cfg) return cfg.error();
    // A token that cannot be read or decoded never reaches the database.
    auto text = readToken(tokenFile);
    if (!text) return text.error();
    auto token = decodeDeploymentToken(*text);
    if (!token) return token.error();

    auto st = store::Store::Open(cfg->DataDir);
    if (!st) return st.error().message();
    auto const& s = *st;
    if (auto r = s->Provision(*token); !r) {
        s->Close();
        return r.error().message();
    }
    model::JSONWriter w;  // keys in sorted order
    w.BeginObject().Field("group_id", token->GroupID).Field("node_id", s->NodeID()).Field("status", "provisioned");
    w.EndObject();
    s->Close();
    if (int const err = writeAll(1, w.Take() + "\n")) return sysError("write", "/dev/stdout", err);
    return std::nullopt;
}

std::optional<std::string> serve(std::vector<std::string> const& args) {
    FlagSet flags("serve");
    if (auto err = flags.Parse(args)) return err;
    raiseOpenFileLimit();

    auto cfg = config::Load();
    if (!cfg) return cfg.error();
    auto st = store::Store::Open(cfg->DataDir);
    if (!st) return st.error().message();
    std::shared_ptr<store::Store> s = *st;

    httpd::Settings settings;
    settings.listen = cfg->Listen;
    settings.tlsCertFile = cfg->TLSCertFile;
    settings.tlsKeyFile = cfg->TLSKeyFile;
    std::string const startLine =
        std::string("QUILBAN self-host node ") + config::kVersion + " listening on " + cfg->Listen;
    settings.onListening = [&] { httpd::logLine(startLine); };
    settings.onSignal = [](std::string_view name) { httpd::logLine("shutting down after " + std::string(name)); };

    std::optional<std::string> result;
    {
        // Each uses the ones declared before it, so they end in reverse: the server first, then
        // the API and the hub; the store is closed last.
        hub::Hub hub;
        api::API api(*cfg, *s, hub);
        httpd::Server srv(std::move(settings), api.Handler());
        result = srv.run();
    }
    s->Close();
    return result;
}

std::optional<std::string> run(std::vector<std::string> const& args) {
    std::string cmd = "serve";
    std::vector<std::string> rest = args;
    if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
        cmd = args[0];
        rest.assign(args.begin() + 1, args.end());
    }
    if (cmd == "serve") return serve(rest);
    if (cmd == "provision") return provision(rest);
    if (cmd == "version") {
        writeAll(1, std::string(config::kVersion) + "\n");
        return std::nullopt;
    }
    return "unknown command " + model::GoQuote(cmd);
}

}  // namespace quilban::node::cmd
