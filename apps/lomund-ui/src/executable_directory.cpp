#include "executable_directory.h"

#include <string>
#include <string_view>
#include <system_error>

namespace lomund::ui {

std::filesystem::path ExecutableDirectory() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  // What the kernel shows once the file was replaced while running.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return std::filesystem::path(path).parent_path();
}

}  // namespace lomund::ui
