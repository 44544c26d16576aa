#pragma once

namespace quilban::desktop {

// The program: builds the shell with its state, command table and context, and runs it. Does
// not return; the process ends with 0 when the window closes, 101 on a fatal start-up error.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace quilban::desktop
