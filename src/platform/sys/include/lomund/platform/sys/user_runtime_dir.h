#pragma once
// The per-user folder for the program's runtime files (restore log, single-
// instance lock and socket, the pipes given by bare name):
// $XDG_RUNTIME_DIR/lomund, else <tmp>/lomund-<uid> (pipe::BaseFolder).

#include <filesystem>

namespace lomund::platform {

// Creates the folder with mode 0700 when missing. Empty when it is not a real
// directory (a symlink is refused) owned by this user without group or other
// access, or cannot be made.
std::filesystem::path UserRuntimeDir();

}  // namespace lomund::platform
