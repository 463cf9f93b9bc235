#pragma once
// A folder of this user's alone, made when missing.

#include <filesystem>

namespace lomund::platform {

// Creates the folder (and missing parents) with mode 0700. Returns it when it
// is a real directory (not a symlink) owned by this user without group or
// other access; empty otherwise.
std::filesystem::path MakePrivateFolder(const std::filesystem::path& folder);

}  // namespace lomund::platform
