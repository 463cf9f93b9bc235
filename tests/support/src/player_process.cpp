/*
 * Runs a program to completion or timeout with its output captured through files rather than
 * pipes.
 */
#include "lomund/test/player_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "lomund/test/temp_dir.h"
#include "spawn_child.h"

namespace lomund::test {

// Sends stdout and stderr to files in a temporary folder and polls for exit every 10 ms until the
// deadline. If the deadline passes it sends SIGKILL and reaps the child, then reads both files.
// With files the child never blocks on full output while nothing is reading.
ProcessResult RunPlayer(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  TempDir folder;
  const auto out_path = (folder / "out").string();
  const auto err_path = (folder / "err").string();
  const pid_t pid = SpawnChild(argv, out_path, err_path);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout exit_code stays unset, because the status then describes the kill.
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

}  // namespace lomund::test
