#pragma once

#include <filesystem>

namespace lomund::ui {

// The stub lomund-ui installs into VRChat's Tools folder, as found from the
// folder of the program: beside it (a build folder), else in the program's
// private folder (an installed tree, where the program is in bin). When
// neither holds it, the place beside the program, so that the installer's
// error names a path.
std::filesystem::path FindStubSource(const std::filesystem::path& program_folder);

}  // namespace lomund::ui
