#pragma once
// The command table between the page and the program. Nothing here knows about the window: the
// shell hands each call in with the means to answer it, and gives the answer back to the page.
#include <boost/json/value.hpp>

#include <functional>
#include <string>

#include "desktop/src/account/app_state.h"
#include "desktop/src/deploy/commands.h"
#include "desktop/src/record/result.h"

namespace quilban::desktop {

// One command answer: the JSON text of the value, or the plain error text (the page gets it as a
// JSON string).
using Answer = Result<std::string>;

// Runs work off the main thread; the shell's runtime in the program, any executor in tests.
using Spawn = std::function<void(std::function<void()>)>;

struct CommandCall {
    std::string name;
    boost::json::value args;  // the argument object as the page sent it
    // Answers the call. Called exactly once for a handled call, from whichever thread finished it;
    // the shell moves the answer to the main thread itself.
    std::function<void(Answer)> respond;
};

struct CommandContext {
    account::AppState& state;
    deploy::EventSink app;
    Spawn spawn;
};

// The `auth_status` body: the compact JSON of the LoginResult for what is held now.
Answer auth_status_body(account::AppState& state);

// Takes the call when its name is one of the five commands (byte for byte) and reports true;
// otherwise leaves `call` untouched and reports false. auth_status answers before this returns;
// the other four are moved whole into a spawned task, which is never awaited or cancelled.
// inspect_host and deploy read their input, then pass the session gate, before any other work.
bool dispatch_command(CommandContext const& ctx, CommandCall& call);

// The shell's text for a call that names no command.
std::string command_not_found(std::string const& name);

// dispatch_command, then the shell's refusal of a call nobody took.
void handle_call(CommandContext const& ctx, CommandCall call);

}  // namespace quilban::desktop
