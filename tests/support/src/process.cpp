/*
 * Runs a command with piped stdin, stdout and stderr. One poll loop feeds input and collects
 * output until both output pipes close or a deadline passes, and then the child is reaped. Helpers
 * build the child's environment and argument arrays before the fork. BuildPath resolves paths
 * under the test build directory.
 */
#include "lomund/test/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace lomund::test {
namespace {

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false once the other end is closed.
bool Drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    // EAGAIN and EINTR mean the pipe is still open but empty. End of stream or any other error
    // ends reading.
    return errno == EAGAIN || errno == EINTR;
  }
}

// The child's environment: ours with the options' changes.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    // Variables named in options.env are left out here, and the next loop adds back only those
    // with a value, so a name mapped to no value is removed.
    if (!options.env.contains(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers borrow from texts, which must outlive their use. The list is null-terminated as
// execve requires.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // Everything the child needs is made before the fork: between fork and exec
  // only async-signal-safe calls may run, since another thread of this
  // process may hold the allocator's lock.
  const std::vector<std::string> environment = ChildEnvironment(options);
  const std::vector<char*> envp = Pointers(environment);
  const std::vector<char*> args = Pointers(argv);
  // An empty program means argv[0] is executed, and since execve does no PATH search it must be a
  // path.
  const char* const path = options.program.empty() ? argv.at(0).c_str() : options.program.c_str();
  const char* const directory = options.working_directory.empty() ? nullptr : options.working_directory.c_str();

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the executed program, except for the copies dup2 makes,
  // which do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    if (options.close_stdout) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    // Exit code 126 marks a failed chdir and 127 a failed execve, as shells do.
    if (directory != nullptr && ::chdir(directory) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path, args.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  std::size_t written = 0;
  // With no input, stdin is closed at once so a child that reads it sees EOF.
  if (options.input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    SetNonBlocking(in[1]);
  }
  SetNonBlocking(out[0]);
  SetNonBlocking(err[0]);
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The loop ends only once both outputs reach EOF, which normally happens when the child and
  // anything that inherited its pipes exit.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores negative descriptors, so closed pipes and a closed stdin drop out of the set.
    // Each wait is capped at 100 ms.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in[1], POLLOUT, 0}};
    ::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 100)));
    if (out_open && fds[0].revents) out_open = Drain(out[0], result.out);
    if (err_open && fds[1].revents) err_open = Drain(err[0], result.err);
    if (in[1] >= 0 && fds[2].revents) {
      const ssize_t n = ::write(in[1], options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Any write error other than EAGAIN, such as the child having closed its stdin, abandons the
      // rest of the input.
      if (n < 0 && errno != EAGAIN) written = options.input.size();
      if (written == options.input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // waitpid is retried on EINTR; after a timeout this reaps the killed child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout exit_code is left unset and signal records the kill.
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// LOMUND_TEST_BINARY_DIR must be defined at compile time.
std::string BuildPath(const std::string& relative) { return std::string(LOMUND_TEST_BINARY_DIR) + "/" + relative; }

}  // namespace lomund::test
