#include "desktop/src/main/run_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "desktop/src/main/commands.h"
#include "desktop/src/main/runtime.h"
#include "desktop/src/shell/app_context.h"
#include "desktop/src/shell/window.h"

namespace quilban::desktop {
namespace {

[[noreturn]] void fatal(std::string const& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(101);
}

// Builds the context on a thread of its own with an 8 MiB stack, and waits for it.
shell::AppContext build_context_on_thread() {
    struct Job {
        std::optional<shell::AppContext> ctx;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int const rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            pthread_setname_np(pthread_self(), "app-context");
            try {
                static_cast<Job*>(p)->ctx = shell::build_app_context();
            } catch (...) {
                std::fprintf(stderr, "the generated application context failed during creation\n");
                std::exit(101);
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(*job.ctx);
}

}  // namespace

void run_app(int argc, char** argv) {
    // 1. The shell's settings at their defaults; the command line picks the automation session
    //    (WebKitWebDriver) and the development server.
    shell::ShellOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view const a = argv[i];
        if (a == "--automation") options.automation = true;
        if (a == "--dev") options.dev = true;
    }
    // 2. The URL opener (scope, open operation, link-click rule) comes with the shell's bridge.
    // 3. The managed state, empty at start; it lives as long as the process.
    static account::AppState state;
    // 4. The command table as the handler of the page's calls; no start-up hook.
    static CommandContext const commands{
        state, [](std::string const& event, std::string const& payload) { shell::emit_event(event, payload); },
        runtime_spawn()};
    shell::Intake const intake = [](std::string name, boost::json::value args, shell::Respond respond) {
        handle_call(commands, CommandCall{std::move(name), std::move(args), std::move(respond)});
    };
    // 5. The application context.
    shell::AppContext const ctx = build_context_on_thread();
    // 6. Run; the main thread stays in the shell's event loop until the window closes.
    auto const ran = shell::run_shell(ctx, options, intake);
    if (!ran) fatal("error while running QUILBANtovik: " + ran.error());
    std::fflush(nullptr);
    // Tasks still running are cut off: no clean-up of theirs is waited for.
    std::_Exit(ran.value());
}

}  // namespace quilban::desktop
