#pragma once
// The stub's own log, "lomund-stub.log" beside it, written only when the
// configuration asks for it. Each line is one append, so that the lines of
// stubs running at the same time stay whole.

#include <cstddef>

#include "config.h"
#include "text.h"

void LogLine(const StubConfig* config, const Unit* directory, const Unit* message);
// The message followed by " (error N)".
void LogError(const StubConfig* config, const Unit* directory, const Unit* message, unsigned long error);
// The label followed by outside text as it may be logged: control characters
// become "?" and the user info of every URL in it (which can carry
// credentials) is dropped.
void LogOutsideText(const StubConfig* config, const Unit* directory, const Unit* label, const Unit* text);
