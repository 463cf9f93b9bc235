#pragma once
// One exchange with lomund-ui on the resolve pipe.

#include <cstddef>

#include "config.h"
#include "text.h"

inline constexpr std::size_t kAnswerCapacity = 4096;

// Asks about the link; true with the answer filled when lomund-ui replied
// "OK " and an address. Waits at most 100 ms for the pipe, 150 ms for the
// write and 150 ms for each read of the reply. On the TCP form of the pipe the
// token line goes first, in the same write as the request.
bool AskDaemon(const StubConfig* config, const Unit* directory, const Unit* link, Unit* answer, std::size_t capacity);
