/*
 * Finds the file name of a process's executable from its /proc/<pid>/exe link; empty for pid 0 or
 * a link that cannot be read.
 */
#include "lomund/platform/x11/process_image.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace lomund::platform::x11 {

std::string ProcessImageName(std::uint32_t pid) {
  if (pid == 0) return {};
  std::error_code error;
  const std::filesystem::path image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return {};
  std::string name = image.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends " (deleted)" when the file has been removed; it is cut off.
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

}  // namespace lomund::platform::x11
