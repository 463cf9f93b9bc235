#pragma once
// Handing the call to VRChat's preserved resolver.

#include "config.h"
#include "system.h"
#include "text.h"

// Runs the preserved resolver beside the stub with the caller's arguments (as
// they follow the program name), standard handles, environment and working
// directory; its exit code, or 1 when it is missing or cannot be started.
int PassThrough(const StubConfig* config, const Unit* directory, const Invocation* invocation);
