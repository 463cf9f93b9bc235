#include "lomund/ui/log_folder.h"

#include "lomund/platform/sys/user_state_dir.h"
#include "lomund/ui/executable_directory.h"

namespace lomund::ui {

std::filesystem::path LogFolder() {
  std::filesystem::path folder = platform::UserStateDir();
  return folder.empty() ? ExecutableDirectory() : folder;
}

}  // namespace lomund::ui
