#pragma once
// Processes and their parents, from /proc.

#include <cstdint>
#include <optional>

namespace lomund::platform::audio {

bool ProcessExists(std::uint32_t pid);
std::optional<std::uint32_t> ParentPid(std::uint32_t pid);
// Whether `pid` is `root` or one of its descendants.
bool IsInProcessTree(std::uint32_t pid, std::uint32_t root);

}  // namespace lomund::platform::audio
