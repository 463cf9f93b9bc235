#pragma once
// The stub's settings: built-in defaults, overwritten by "lomund-stub.cfg"
// beside the stub (UTF-8 lines of key=value, "#" comments).

#include <cstddef>

#include "text.h"

struct StubConfig {
  Unit match[512];     // share-link prefix; empty: the built-in one
  Unit target[1024];   // when set, the answer to every share link
  Unit original[260];  // file name of VRChat's preserved resolver
  Unit pipe[256];      // pipe to ask; empty: the built-in one
  bool log;            // append lines to "lomund-stub.log"
};

void DefaultStubConfig(StubConfig* config);
// Applies the file's bytes (at most the first 8191 are seen); false when they
// are empty or not convertible, and the fields stay as they were.
bool ParseStubConfig(const char* bytes, std::size_t count, StubConfig* config);
// Reads the file and overwrites the fields it names; false when the file is
// missing, unreadable, empty or not convertible (the defaults then stay).
bool LoadStubConfig(const Unit* directory, StubConfig* config);
