#pragma once
// A program a test keeps running beside it (a TURN server, a browser),
// started with posix_spawn and ended by its pid when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace lomund::test {

class BackgroundProcess {
 public:
  // Starts `argv` (the program looked up in PATH) with standard input empty
  // and both outputs going to `output`. Throws std::runtime_error when it
  // cannot start.
  BackgroundProcess(const std::vector<std::string>& argv, std::filesystem::path output);
  // Ends it: SIGTERM, then SIGKILL when it has not gone within 3 s.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool Running();
  pid_t pid() const { return pid_; }
  // What it wrote so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path output_;
};

// A port nothing on `address` uses now, for UDP and TCP alike.
std::uint16_t FreePort(const std::string& address);

// Whether a TCP connection to address:port is accepted within `timeout`.
bool WaitForTcpListener(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace lomund::test
