#include "lomund/platform/sys/user_runtime_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "private_folder.h"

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

}  // namespace

fs::path UserRuntimeDir() { return MakePrivateFolder(CandidateFolder()); }

}  // namespace lomund::platform
