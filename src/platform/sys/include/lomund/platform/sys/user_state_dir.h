#pragma once
// The per-user folder for files the program keeps between runs (its log):
// $XDG_STATE_HOME/lomund, else ~/.local/state/lomund.

#include <filesystem>

namespace lomund::platform {

// Creates the folder (and missing parents) with mode 0700. Empty when there is
// no home, or the folder is not a real directory owned by this user without
// group or other access, or cannot be made.
std::filesystem::path UserStateDir();

}  // namespace lomund::platform
