/*
 * Picks the per-user data or state folder: an absolute XDG variable wins, else a fixed subfolder
 * of the home folder, taken from $HOME or the password database; the result may be empty and no
 * folder is created.
 */
#include "xdg_base_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace lomund::platform {

namespace fs = std::filesystem;

namespace {

const char* AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

fs::path HomeDir() {
  if (const char* home = AbsoluteVariable("HOME")) return home;
  // Used only when HOME is unset or relative; the entry is looked up for the effective user id.
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

fs::path XdgBaseDir(XdgBase base) {
  const bool data = base == XdgBase::kData;
  if (const char* folder = AbsoluteVariable(data ? "XDG_DATA_HOME" : "XDG_STATE_HOME")) return folder;
  const fs::path home = HomeDir();
  if (home.empty()) return {};
  return home / (data ? ".local/share" : ".local/state");
}

}  // namespace lomund::platform
