#include "lomund/platform/sys/user_state_dir.h"

#include <cstdlib>

#include "private_folder.h"

namespace lomund::platform {

namespace fs = std::filesystem;

fs::path UserStateDir() {
  // Relative values are to be ignored, as the base directory rules say.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return MakePrivateFolder(fs::path(state) / "lomund");
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return MakePrivateFolder(fs::path(home) / ".local/state/lomund");
}

}  // namespace lomund::platform
