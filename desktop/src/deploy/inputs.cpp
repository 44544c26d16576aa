#include "desktop/src/deploy/inputs.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "common/encoding.h"
#include "common/text.h"
#include "desktop/src/install/ip_text.h"
#include "desktop/src/record/record.h"

namespace quilban::desktop::deploy {
namespace json = boost::json;
using common::trim;

namespace {

bool blank(std::string_view s) { return trim(s).empty(); }

bool is_host_name(std::string_view s) {
    if (s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// One record's fields in declaration order, each with the reader that stores it.
template <class T>
struct Field {
    std::string_view name;
    std::function<std::string(json::value const&, T&)> read;  // the reader's message, or empty
};

template <class T>
Field<T> text_field(std::string_view name, std::string T::*member) {
    return {name, [member](json::value const& v, T& out) {
                auto r = record::read_string(v);
                if (r.value) out.*member = std::move(*r.value);
                return r.error;
            }};
}

template <class T>
Field<T> port_field(std::string_view name, std::uint16_t T::*member) {
    return {name, [member](json::value const& v, T& out) {
                auto r = record::read_u16(v);
                if (r.value) out.*member = *r.value;
                return r.error;
            }};
}

// Keys present are read in ascending byte order; then the first missing one, in field order.
template <class T, std::size_t N>
Result<T> read_object(json::object const& o, std::array<Field<T>, N> const& fields) {
    std::vector<std::pair<std::string_view, json::value const*>> present;
    for (auto const& m : o) present.emplace_back(std::string_view(m.key()), &m.value());
    std::sort(present.begin(), present.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    T out{};
    std::array<bool, N> seen{};
    for (auto const& [key, value] : present) {
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].name != key) continue;
            if (seen[i]) return fail("duplicate field `" + std::string(key) + "`");
            seen[i] = true;
            if (auto e = fields[i].read(*value, out); !e.empty()) return fail(e);
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i]) return fail(record::missing_field(fields[i].name));
    return out;
}

template <class T, std::size_t N>
Result<T> read_array(json::array const& a, std::array<Field<T>, N> const& fields, std::string_view what) {
    T out{};
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= a.size())
            return fail(record::invalid_length(i, std::string(what) + " with " + std::to_string(N) + " elements"));
        if (auto e = fields[i].read(a[i], out); !e.empty()) return fail(e);
    }
    if (a.size() > N) return fail(record::invalid_length(a.size(), "fewer elements in array"));
    return out;
}

std::array<Field<HostInput>, 2> const& host_fields() {
    static std::array<Field<HostInput>, 2> const f{text_field("host", &HostInput::host),
                                                   port_field("port", &HostInput::port)};
    return f;
}

std::array<Field<DeployInput>, 11> const& deploy_fields() {
    using D = DeployInput;
    static std::array<Field<D>, 11> const f{
        text_field("host", &D::host),
        port_field("sshPort", &D::sshPort),
        port_field("servicePort", &D::servicePort),
        text_field("username", &D::username),
        text_field("authKind", &D::authKind),
        text_field("password", &D::password),
        text_field("privateKey", &D::privateKey),
        text_field("keyPassphrase", &D::keyPassphrase),
        text_field("sudoPassword", &D::sudoPassword),
        text_field("expectedFingerprint", &D::expectedFingerprint),
        text_field("deploymentToken", &D::deploymentToken),
    };
    return f;
}

// SAX handler for the token's JSON: keeps "group_id" and "title" of a top-level object (or the
// two strings of a top-level array) and skips everything else without building it.
class TokenHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    enum class Top { none, object, array, other };
    Top top = Top::none;
    int depth = 0;
    std::optional<std::string> group_id, title;
    std::vector<std::string> items;  // strings of a top-level array
    bool bad = false;
    std::string buf;
    std::string* target = nullptr;  // where the next depth-1 string value goes

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code& ec) {
        if (depth == 0)
            top = Top::object;
        else
            scalar_at_level();
        ++depth;
        return ok(ec);
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        if (depth == 0)
            top = Top::array;
        else
            scalar_at_level();
        ++depth;
        return ok(ec);
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) buf.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth != 1) return true;
        buf.append(s.data(), s.size());
        target = nullptr;
        std::optional<std::string>* slot = buf == "group_id" ? &group_id : buf == "title" ? &title : nullptr;
        buf.clear();
        if (slot) {
            if (*slot) bad = true;  // the same key twice
            slot->emplace();
            target = &**slot;
            pending_string_ = true;
        }
        return ok(ec);
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) buf.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth == 0) top = Top::other;
        if (depth != 1) return ok(ec);
        buf.append(s.data(), s.size());
        if (top == Top::array)
            items.push_back(std::move(buf));
        else if (target)
            *target = std::move(buf);
        buf.clear();
        target = nullptr;
        pending_string_ = false;
        return ok(ec);
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
    bool on_null(json::error_code& ec) { return scalar(ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // A value that is not a string where group_id, title or an array item was due.
    void scalar_at_level() {
        if (depth != 1) return;
        if (top == Top::array || pending_string_) bad = true;
        pending_string_ = false;
        target = nullptr;
    }
    bool scalar(json::error_code& ec) {
        if (depth == 0) top = Top::other;
        scalar_at_level();
        return ok(ec);
    }
    bool ok(json::error_code& ec) {
        if (!bad) return true;
        ec = json::error::syntax;
        return false;
    }
    bool pending_string_ = false;
};

}  // namespace

Status validate_server_address(std::string_view address) {
    auto const t = trim(address);
    if (t.empty() || t.size() > 253) return fail("Некорректный адрес сервера");
    if (install::parse_ip_text(t)) return ok_status();
    if (!is_host_name(t)) return fail("Укажите IP или DNS-имя без протокола");
    return ok_status();
}

Status validate_deploy_input(DeployInput const& in) {
    if (auto st = validate_server_address(in.host); !st) return st;
    if (in.sshPort == 0) return fail("Некорректный SSH-порт");
    if (in.servicePort < 1024) return fail("Порт узла должен быть от 1024 до 65535");
    bool const name_ok = !blank(in.username) && std::all_of(in.username.begin(), in.username.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!name_ok) return fail("Некорректный SSH-логин");
    if (blank(in.expectedFingerprint)) return fail("Сначала проверьте host key сервера");
    if (in.authKind == "key") {
        if (blank(in.privateKey)) return fail("Выберите приватный SSH-ключ");
    } else if (in.authKind == "password") {
        if (in.password.empty()) return fail("Введите SSH-пароль");
    } else {
        return fail("Неизвестный способ SSH-входа");
    }
    // Root never sends the sudo password; any other login may, as the first line of root's shell.
    if (trim(in.username) != "root" && !sudo_password_is_one_line(in.sudoPassword)) return fail(kSudoPasswordLineText);
    if (auto t = parse_deployment_token(in.deploymentToken); !t) return fail(t.error());
    return ok_status();
}

bool sudo_password_is_one_line(std::string_view password) {
    return password.find_first_of("\r\n") == std::string_view::npos;
}

Result<DeploymentTokenInfo> read_deployment_token_info(std::string_view bytes) {
    json::parse_options opt;
    opt.max_depth = 128;
    json::basic_parser<TokenHandler> p(opt);
    json::error_code ec;
    auto n = p.write_some(false, bytes.data(), bytes.size(), ec);
    if (ec) return fail(ec.message());
    if (n != bytes.size()) return fail("trailing characters");
    auto const& h = p.handler();
    if (h.bad) return fail("invalid value");
    if (h.top == TokenHandler::Top::object) {
        if (!h.group_id) return fail(record::missing_field("group_id"));
        if (!h.title) return fail(record::missing_field("title"));
        return DeploymentTokenInfo{*h.group_id, *h.title};
    }
    if (h.top == TokenHandler::Top::array && h.items.size() == 2) return DeploymentTokenInfo{h.items[0], h.items[1]};
    return fail("invalid type, expected " + std::string(describe_deployment_token_info()));
}

Result<DeploymentTokenInfo> parse_deployment_token(std::string_view token) {
    auto decoded = common::base64_decode(trim(token), common::base64_url_raw());
    if (!decoded.bytes) return fail("Некорректный токен self-host группы");
    auto info = read_deployment_token_info(*decoded.bytes);
    if (!info) return fail("Токен группы повреждён");
    if (blank(info->group_id) || blank(info->title)) return fail("В токене отсутствует группа");
    return info;
}

Result<HostInput> read_host_input_object(json::object const& o) { return read_object(o, host_fields()); }
Result<HostInput> read_host_input_array(json::array const& a) {
    return read_array(a, host_fields(), describe_host_input());
}
Result<DeployInput> read_deploy_input_object(json::object const& o) { return read_object(o, deploy_fields()); }
Result<DeployInput> read_deploy_input_array(json::array const& a) {
    return read_array(a, deploy_fields(), describe_deploy_input());
}

std::size_t match_deploy_input_key(std::string_view key) {
    auto const& f = deploy_fields();
    for (std::size_t i = 0; i < f.size(); ++i)
        if (f[i].name == key) return i;
    return f.size();
}

std::string write_host_key_info(HostKeyInfo const& info) {
    return record::ObjectWriter()
        .field("host", info.host)
        .field("port", static_cast<std::uint64_t>(info.port))
        .field("algorithm", info.algorithm)
        .field("fingerprint", info.fingerprint)
        .finish();
}

std::string_view describe_host_input() { return "struct HostInput"; }
std::string_view describe_deploy_input() { return "struct DeployInput"; }
std::string_view describe_deployment_token_info() { return "struct DeploymentTokenInfo"; }

}  // namespace quilban::desktop::deploy
