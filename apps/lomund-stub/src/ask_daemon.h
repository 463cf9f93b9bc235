#pragma once
// One exchange with lomund-ui on the resolve pipe.

#include <cstddef>

#include "config.h"
#include "text.h"

inline constexpr std::size_t kAnswerCapacity = 4096;

// Asks about the link; true with the answer filled when lomund-ui replied
// "OK " and an address. Waits at most 100 ms for the pipe, 150 ms for the
// write and 150 ms for each read of the reply. On the TCP form of the pipe the
// stub and lomund-ui first prove to each other that they know its token, the
// server first; a server without the proof is a pipe that is not available.
bool AskDaemon(const StubConfig* config, const Unit* directory, const Unit* link, Unit* answer, std::size_t capacity);
