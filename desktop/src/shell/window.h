#pragma once
// The window shell: one GTK window holding the web view with the embedded page, the command
// bridge, application events and the URL opener. Everything here runs on the main thread except
// `emit_event` and the answers handed to `Respond`, which may come from any thread.
#include <boost/json/value.hpp>

#include <functional>
#include <string>

#include "desktop/src/record/result.h"
#include "desktop/src/shell/app_context.h"

namespace quilban::desktop::shell {

struct ShellOptions {
    bool automation = false;  // started by WebKitWebDriver: accept its session
    bool dev = false;         // load the page from the development server instead
};

using Respond = std::function<void(Result<std::string>)>;  // JSON text of the value, or the error text
// Takes one command call from the page; the answer may be given later from any thread.
using Intake = std::function<void(std::string name, boost::json::value args, Respond respond)>;

// Sends an event to every listener of the page; from any thread. Dropped when no page is up, or
// when the web view does not show the program's own page.
void emit_event(std::string event, std::string payload_json);

// Opens a URL in scope with the system's default handler. When QUILBAN_TOVIK_OPEN_URL_LOG names a
// file, the URL is appended to it as one line instead (how tests see what would be opened).
Status open_url(std::string const& url);

// Creates the window from the context and runs the event loop until it is closed; then gives the
// exit status (0). Fails with the shell's error when the display cannot be used.
Result<int> run_shell(AppContext const& ctx, ShellOptions const& options, Intake intake);

}  // namespace quilban::desktop::shell
