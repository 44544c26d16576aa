#include "desktop/src/main/commands.h"

#include <boost/json/object.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "desktop/src/account/login.h"
#include "desktop/src/account/records.h"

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

Answer run_body(CommandContext const& ctx, std::string const& name, json::value const& args) {
    if (name == "login") {
        auto in = resolve_input(name, args, account::read_login_input);
        if (!in) return fail(in.error());
        return account::login(ctx.state, in.value());
    }
    if (name == "logout") return account::logout(ctx.state);
    if (name == "inspect_host") {
        auto in = resolve_input(name, args, deploy::read_host_input);
        if (!in) return fail(in.error());
        return deploy::inspect_host(ctx.state, in.value());
    }
    auto in = resolve_input(name, args, deploy::read_deploy_input);
    if (!in) return fail(in.error());
    return deploy::deploy(ctx.app, ctx.state, in.value());
}

}  // namespace

Answer auth_status_body(AppState& state) {
    auto user = state.session.with([](std::optional<AuthSession>& s) -> std::optional<json::value> {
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
    std::string const& n = call.name;
    if (n == "auth_status") {
        call.respond(auth_status_body(ctx.state));
        return true;
    }
    if (n != "login" && n != "logout" && n != "inspect_host" && n != "deploy") return false;
    auto owned = std::make_shared<CommandCall>(std::move(call));
    ctx.spawn([ctx, owned] {
        Answer answer = fail("");
        try {
            answer = run_body(ctx, owned->name, owned->args);
        } catch (std::exception const& e) {
            // A body that throws would otherwise leave the page's call waiting forever.
            answer = fail("command " + owned->name + " failed: " + e.what());
        } catch (...) {
            answer = fail("command " + owned->name + " failed");
        }
        owned->respond(std::move(answer));
    });
    return true;
}

std::string command_not_found(std::string const& name) { return "Command " + name + " not found"; }

void handle_call(CommandContext const& ctx, CommandCall call) {
    if (!dispatch_command(ctx, call)) call.respond(fail(command_not_found(call.name)));
}

}  // namespace quilban::desktop
