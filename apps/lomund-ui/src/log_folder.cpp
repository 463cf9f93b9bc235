/*
 * Picks the log folder: the user's state folder, or the program's own folder when that comes back
 * empty.
 */
#include "log_folder.h"

#include "executable_directory.h"
#include "lomund/platform/sys/user_state_dir.h"

namespace lomund::ui {

std::filesystem::path LogFolder() {
  std::filesystem::path folder = platform::UserStateDir();
  return folder.empty() ? ExecutableDirectory() : folder;
}

}  // namespace lomund::ui
