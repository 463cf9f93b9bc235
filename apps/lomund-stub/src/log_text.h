#pragma once
// Outside text (the command line, the daemon's reply) as the stub may log it.

#include <cstddef>

#include "text.h"

// Every URL in the text loses the user info of its authority, which can carry
// credentials, and every control character (below 0x20, and 0x7F) becomes
// "?", so that the text can neither leak a password nor forge a line. The
// same rules as lomund-ui's log, on UTF-16 text; cut at the capacity.
void MakeLoggable(const Unit* text, Unit* out, std::size_t capacity);
