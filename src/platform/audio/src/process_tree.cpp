/*
 * Answers process questions from /proc: whether a pid exists, its parent from the stat file, and
 * whether one process descends from another by walking parents upward.
 */
#include "process_tree.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace lomund::platform::audio {

bool ProcessExists(std::uint32_t pid) {
  struct stat info {};
  return pid != 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

std::optional<std::uint32_t> ParentPid(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream content;
  content << file.rdbuf();
  const std::string stat = content.str();
  // "pid (comm) state ppid ...": comm may hold spaces and brackets, so read
  // after the last closing bracket.
  const auto close = stat.rfind(')');
  // After the bracket come a space, the one-letter state and a space, so the ppid's first digit is
  // at close + 4 at the earliest.
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const std::size_t start = stat.find(' ', close + 2);
  if (start == std::string::npos) return std::nullopt;
  std::uint32_t parent = 0;
  const char* first = stat.data() + start + 1;
  const auto [end, error] = std::from_chars(first, stat.data() + stat.size(), parent);
  if (error != std::errc() || end == first) return std::nullopt;
  return parent;
}

bool IsInProcessTree(std::uint32_t pid, std::uint32_t root) {
  constexpr int kMaxDepth = 64;
  // The walk stops at pid 1 or 0 or after 64 steps. A root of 1 is still matched by the final
  // comparison.
  for (int depth = 0; depth < kMaxDepth && pid > 1; ++depth) {
    if (pid == root) return true;
    const auto parent = ParentPid(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == root;
}

}  // namespace lomund::platform::audio
