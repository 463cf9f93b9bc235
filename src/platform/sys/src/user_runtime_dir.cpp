#include "lomund/platform/sys/user_runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace lomund::platform {
namespace {

namespace fs = std::filesystem;

fs::path CandidateFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "lomund";
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error);
  if (error || temporary.empty()) temporary = "/tmp";
  return temporary / ("lomund-" + std::to_string(::geteuid()));
}

// A real directory (not a symlink), ours, with no group or other bits.
bool IsPrivateFolder(const fs::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

}  // namespace

fs::path UserRuntimeDir() {
  const fs::path folder = CandidateFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return IsPrivateFolder(folder) ? folder : fs::path();
}

}  // namespace lomund::platform
