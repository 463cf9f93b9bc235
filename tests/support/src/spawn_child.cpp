/*
 * Starts a program with posix_spawnp, reading stdin from /dev/null and writing its output to
 * files, and returns the pid for the caller to wait on.
 */
#include "spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <stdexcept>

extern char** environ;

namespace lomund::test {

// stdout is created or truncated with mode 0600. An empty err path sends stderr into the same
// file.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::filesystem::path& out,
                 const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SIGPIPE goes back to its default action in the child even if this process ignores it.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting errno.
  // Both attribute objects are freed whether or not the spawn succeeded.
  const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("could not start " + argv[0]);
  return pid;
}

}  // namespace lomund::test
