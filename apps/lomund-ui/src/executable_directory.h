#pragma once

#include <filesystem>

namespace lomund::ui {

// The folder of the running program, which also holds the stub it installs.
// Empty when the program's path cannot be read.
std::filesystem::path ExecutableDirectory();

}  // namespace lomund::ui
