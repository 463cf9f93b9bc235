/*
 * Makes each prefix of the path in turn with mode 0700, then checks the final folder with lstat,
 * so a symlink fails S_ISDIR.
 */
#include "private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lomund::platform {

namespace fs = std::filesystem;

fs::path MakePrivateFolder(const fs::path& folder) {
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    // EEXIST also covers the root and existing parents, whose modes are left untouched.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return {};
  const bool private_folder = S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
  return private_folder ? folder : fs::path();
}

}  // namespace lomund::platform
