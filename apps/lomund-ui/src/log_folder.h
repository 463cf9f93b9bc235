#pragma once

#include <filesystem>

namespace lomund::ui {

// Where the program keeps its log: the user's state folder, or the program's
// own folder when that cannot be made.
std::filesystem::path LogFolder();

}  // namespace lomund::ui
