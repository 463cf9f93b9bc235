#pragma once
// Handing the call to VRChat's preserved resolver.

#include <signal.h>

#include "config.h"
#include "text.h"

// Replaces the stub by the preserved resolver beside it, called with the
// caller's arguments from index start on, byte for byte, and the stub's pid,
// standard handles, environment and working directory; the caller's SIGPIPE
// disposition is put back first. Returns only on failure, with exit code 1.
int PassThrough(const StubConfig* config, const Unit* directory, int argc, char** argv, int start,
                const struct sigaction* caller_sigpipe);
