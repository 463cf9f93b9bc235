#pragma once
// Starts a child with posix_spawn, which runs no code of this process after
// the fork: a lock another thread held at that moment cannot hang the child.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lomund::test {

// Starts `argv` (the program looked up in PATH) with standard input empty,
// standard output written to `out` and standard error to `err`, or to `out`
// as well when `err` is empty; SIGPIPE is at its default in the child.
// Throws std::runtime_error when it cannot start.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::filesystem::path& out,
                 const std::filesystem::path& err = {});

}  // namespace lomund::test
