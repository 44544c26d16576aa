#pragma once
// The program's asynchronous runtime: one worker per processor the program may run on, made on first use.
#include "desktop/src/main/commands.h"

namespace quilban::desktop {

// Spawns onto the runtime. The pool lives until the process ends and is never joined: closing the
// window cuts running tasks off rather than waiting for them.
Spawn runtime_spawn();

}  // namespace quilban::desktop
