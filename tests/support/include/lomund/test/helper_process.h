#pragma once
// Runs the X window helper (or any program) in the background for a test, in
// a process group of its own, and ends the group when destroyed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lomund/test/process.h"

namespace lomund::test {

class HelperProcess {
 public:
  // Starts `argv`; when `wait_for_line` waits for its first output line.
  explicit HelperProcess(const std::vector<std::string>& argv, bool wait_for_line = true) {
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (wait_for_line) line_ = ReadLine(std::chrono::seconds(20));
  }

  // The helper program with these options.
  static HelperProcess Helper(std::vector<std::string> options) {
    options.insert(options.begin(), BuildPath("tests/support/x_window_helper"));
    return HelperProcess(options);
  }

  HelperProcess(HelperProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        stdin_(std::exchange(other.stdin_, -1)),
        stdout_(std::exchange(other.stdout_, -1)),
        line_(std::move(other.line_)) {}
  HelperProcess& operator=(HelperProcess&&) = delete;

  ~HelperProcess() { Stop(); }

  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(stdin_);
    close(stdout_);
  }

  // Writes one line to the program's standard input.
  void WriteLine(const std::string& text) {
    const std::string line = text + "\n";
    if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("could not write to the helper");
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& line() const { return line_; }
  // The window id printed as "window 0x...".
  std::uint32_t window() const {
    if (line_.rfind("window 0x", 0) != 0) throw std::runtime_error("helper printed: " + line_);
    return static_cast<std::uint32_t>(std::stoul(line_.substr(9), nullptr, 16));
  }

  // The next line of the program's output; throws when none comes in time.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    throw std::runtime_error("helper wrote no line: " + line);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string line_;
};

}  // namespace lomund::test
