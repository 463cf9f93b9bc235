/*
 * Starts a command through SpawnChild with an output path that Output later reads back, and stops
 * it on destruction with SIGTERM, then SIGKILL if it is still alive after three seconds. Running
 * reaps the child once it has exited and sets reaped_, which makes the destructor skip signalling
 * it. FreePort and WaitForTcpListener help a test pick a loopback port for such a child and then
 * wait until something accepts connections on it.
 */
#include "lomund/test/background_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "lomund/test/temp_dir.h"
#include "spawn_child.h"

namespace lomund::test {
namespace {

sockaddr_in Address(const std::string& address, std::uint16_t port) {
  sockaddr_in made{};
  made.sin_family = AF_INET;
  made.sin_port = htons(port);
  // inet_pton takes only dotted IPv4 text, so a host name such as localhost throws here rather
  // than being resolved.
  if (::inet_pton(AF_INET, address.c_str(), &made.sin_addr) != 1) throw std::invalid_argument("bad IPv4 address");
  return made;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, std::filesystem::path output)
    : pid_(SpawnChild(argv, output)), output_(std::move(output)) {}

BackgroundProcess::~BackgroundProcess() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // waitpid returns 0 while the child is still alive; any other result, the pid or an error, ends
  // the wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool BackgroundProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  // Once waitpid has collected the child its pid may be reused, so reaped_ also stops the
  // destructor from signalling that pid.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string BackgroundProcess::Output() const {
  return ReadFile(output_);
}

std::uint16_t FreePort(const std::string& address) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose, and getsockname then reads back the number it picked.
    sockaddr_in bound = Address(address, 0);
    socklen_t size = sizeof bound;
    const bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
                    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&bound), &size) == 0;
    ::close(tcp);
    if (!ok) continue;
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The number is returned only if UDP can bind it too; both sockets are closed, so nothing
    // holds the port once this returns.
    const bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
    ::close(udp);
    if (udp_free) return ntohs(bound.sin_port);
  }
  throw std::runtime_error("no free port on " + address);
}

bool WaitForTcpListener(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const sockaddr_in target = Address(address, port);
  while (std::chrono::steady_clock::now() < deadline) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool accepted = ::connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    ::close(probe);
    if (accepted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace lomund::test
