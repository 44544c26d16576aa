#include "desktop/src/main/commands.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/src/account/login.h"
#include "desktop/src/account/records.h"
#include "desktop/src/account/session_gate.h"

namespace quilban::desktop {
namespace json = boost::json;

namespace {

// Resolves the `input` argument with the reader R; the error is the shell's argument error.
template <class Reader>
auto resolve_input(std::string const& cmd, json::value const& args, Reader read)
    -> decltype(read(std::declval<json::value const&>())) {
    using Out = decltype(read(std::declval<json::value const&>()));
    json::value const* input = nullptr;
    if (auto const* obj = args.if_object()) input = obj->if_contains("input");
    std::string reason;
    if (!input) {
        reason = "command " + cmd + " missing required key input";
    } else {
        auto r = read(*input);
        if (r) return r;
        reason = r.error();
    }
    return Out::fail("invalid args `input` for command `" + cmd + "`: " + reason);
}

// The one place where the deploy commands ask for a session: after their input is read and
// before their body, which cannot be called without the pass it gives.
template <class Reader, class Body>
Answer behind_session_gate(CommandContext const& ctx, std::string const& name, json::value const& args, Reader read,
                           Body body) {
    auto in = resolve_input(name, args, read);
    if (!in) return fail(in.error());
    auto pass = account::require_session(ctx.state);
    if (!pass) return fail(pass.error());
    return body(pass.value(), in.value());
}

Answer auth_status_command(CommandContext const& ctx, std::string const&, json::value const&) {
    return auth_status_body(ctx.state);
}

Answer login_command(CommandContext const& ctx, std::string const& name, json::value const& args) {
    auto in = resolve_input(name, args, account::read_login_input);
    if (!in) return fail(in.error());
    return account::login(ctx.state, in.value());
}

Answer logout_command(CommandContext const& ctx, std::string const&, json::value const&) {
    return account::logout(ctx.state);
}

Answer inspect_host_command(CommandContext const& ctx, std::string const& name, json::value const& args) {
    return behind_session_gate(
        ctx, name, args, deploy::read_host_input,
        [](account::SessionPass const& pass, deploy::HostInput const& in) { return deploy::inspect_host(pass, in); });
}

Answer deploy_command(CommandContext const& ctx, std::string const& name, json::value const& args) {
    return behind_session_gate(ctx, name, args, deploy::read_deploy_input,
                               [&](account::SessionPass const& pass, deploy::DeployInput const& in) {
                                   return deploy::deploy(ctx.app, pass, in);
                               });
}

enum class Runs { at_once, as_task };

struct Command {
    std::string_view name;
    Runs runs;
    // Gets the call's name (for the argument error) and its argument object.
    Answer (*handler)(CommandContext const& ctx, std::string const& name, json::value const& args);
};

constexpr std::array<Command, 5> kCommands{{
    {"auth_status", Runs::at_once, auth_status_command},
    {"login", Runs::as_task, login_command},
    {"logout", Runs::as_task, logout_command},
    {"inspect_host", Runs::as_task, inspect_host_command},
    {"deploy", Runs::as_task, deploy_command},
}};

}  // namespace

Answer auth_status_body(account::AppState& state) {
    auto user = state.session.with([](std::optional<account::AuthSession>& s) -> std::optional<json::value> {
        if (!s) return std::nullopt;
        return s->user;
    });
    if (!user) return fail(user.error());
    account::LoginResult r;
    if (user.value()) {
        r.authenticated = true;
        r.user = std::move(*user.value());
    }
    return account::write_login_result(r);
}

bool dispatch_command(CommandContext const& ctx, CommandCall& call) {
    auto const command =
        std::find_if(kCommands.begin(), kCommands.end(), [&](Command const& c) { return c.name == call.name; });
    if (command == kCommands.end()) return false;
    if (command->runs == Runs::at_once) {
        call.respond(command->handler(ctx, call.name, call.args));
        return true;
    }
    auto owned = std::make_shared<CommandCall>(std::move(call));
    ctx.spawn([ctx, owned, handler = command->handler] {
        Answer answer = fail("");
        try {
            answer = handler(ctx, owned->name, owned->args);
        } catch (std::exception const& e) {
            // A body that throws would otherwise leave the page's call waiting forever.
            answer = fail("command " + owned->name + " failed: " + e.what());
        } catch (...) { answer = fail("command " + owned->name + " failed"); }
        owned->respond(std::move(answer));
    });
    return true;
}

std::string command_not_found(std::string const& name) { return "Command " + name + " not found"; }

void handle_call(CommandContext const& ctx, CommandCall call) {
    if (!dispatch_command(ctx, call)) call.respond(fail(command_not_found(call.name)));
}

}  // namespace quilban::desktop
