#include "stub_source.h"

#include <system_error>

#include "lomund/platform/pipe/build_constants.h"

namespace lomund::ui {

std::filesystem::path FindStubSource(const std::filesystem::path& program_folder) {
  const std::filesystem::path beside = program_folder / kStubFileName;
  // LOMUND_PRIVATE_FOLDER_FROM_PROGRAM: the private folder relative to the
  // program's, as the install rules lay them out ("../lib/lomund").
  const std::filesystem::path installed = program_folder / LOMUND_PRIVATE_FOLDER_FROM_PROGRAM / kStubFileName;
  std::error_code ignored;
  if (!std::filesystem::exists(beside, ignored) && std::filesystem::exists(installed, ignored)) return installed;
  return beside;
}

}  // namespace lomund::ui
