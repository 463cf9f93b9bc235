#pragma once
// The XDG base folders that the program's per-user folders hang under. The
// runtime folder is placed by pipe::BaseFolder, which the stub shares.

#include <filesystem>

namespace lomund::platform {

enum class XdgBase {
  kData,   // $XDG_DATA_HOME, else ~/.local/share
  kState,  // $XDG_STATE_HOME, else ~/.local/state
};

// The variable when it is an absolute path (a relative one is ignored), else
// the folder under home: $HOME when that is an absolute path, else this user's
// home in the password database. Empty when there is no home. Makes nothing.
std::filesystem::path XdgBaseDir(XdgBase base);

}  // namespace lomund::platform
