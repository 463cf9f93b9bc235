/*
 * Allows one running instance per RTSP port and pipe combination. The instance is detected with an
 * flock on a file in the user's runtime folder. AcquireSingleInstance must run first because it
 * stores the key that ShowExistingWindowMessage builds the socket path from. A second launch that
 * finds the lock held sends "show" to that socket and is told not to start. If the lock cannot be
 * set up, the program starts without it.
 */
#include "lomund/ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "lomund/log.h"
#include "lomund/platform/sys/user_runtime_dir.h"
#include "show_request_filter.h"

namespace lomund::ui {
namespace {

// A function-local static, shared by AcquireSingleInstance, which sets it, and
// ShowExistingWindowMessage, which reads it.
std::string& InstanceKey() {
  static std::string key;
  return key;
}

// Kept open for the life of the process; the kernel drops the lock at exit.
int g_lock_fd = -1;

std::filesystem::path RuntimeFile(const std::string& name) {
  const std::filesystem::path folder = platform::UserRuntimeDir();
  if (folder.empty()) return {};
  return folder / name;
}

// Like a broadcast nobody may be listening to: failures are not reported.
void SendShowRequest() {
  const std::filesystem::path path = ShowExistingWindowMessage();
  sockaddr_un address{};
  // Uses the same length limit as the listening side, so both sides agree on which paths are
  // usable.
  if (path.empty() || path.native().size() >= sizeof(address.sun_path)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    // sizeof minus one sends only the five characters, without the terminating zero. MSG_NOSIGNAL
    // prevents a SIGPIPE if the other end has already closed.
    static constexpr char kRequest[] = "show\n";
    (void)::send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

}  // namespace

// Hashes the port, a "|" and the pipe name byte by byte (xor, then multiply) into 8 hex digits.
// The separator keeps port 85 with pipe "54" apart from port 8554 with an empty pipe.
std::string MakeInstanceKey(std::uint16_t rtsp_port, const std::string& pipe_name) {
  std::uint32_t hash = 0x811C9DC5u;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char byte : bytes) {
      hash ^= static_cast<unsigned char>(byte);
      hash *= 16777619u;
    }
  };
  mix(std::to_string(rtsp_port));
  mix("|");
  mix(pipe_name);
  return fmt::format("{:08x}", hash);
}

bool AcquireSingleInstance(const std::string& key) {
  InstanceKey() = key;
  const std::filesystem::path lock_path = RuntimeFile("Lomund.SingleInstance." + key + ".lock");
  if (lock_path.empty()) {
    LOMUND_LOG_WARN("no private runtime folder, running without the single-instance lock");
    // Returning true means "go ahead and start", which also covers the cases where the lock could
    // not be set up.
    return true;
  }
  // O_CLOEXEC: a child we start (a browser) must not keep the lock after we exit.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOMUND_LOG_WARN("could not open the single-instance lock: {}", std::strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    g_lock_fd = fd;
    return true;
  }
  const int error = errno;
  ::close(fd);
  // EWOULDBLOCK from the non-blocking flock is the only result that means another instance holds
  // the lock.
  if (error != EWOULDBLOCK) {
    LOMUND_LOG_WARN("could not take the single-instance lock: {}", std::strerror(error));
    return true;
  }
  SendShowRequest();
  return false;
}

std::filesystem::path ShowExistingWindowMessage() {
  return RuntimeFile("Lomund.ShowExistingWindow." + InstanceKey() + ".sock");
}

void InstallShowRequestFilter(QWidget* window) {
  // The static flag makes only the first call bind the socket; later calls, even with another
  // window, do nothing.
  static bool installed = false;
  if (installed) return;
  installed = true;
  ShowRequestFilter::Install(window, ShowExistingWindowMessage());
}

}  // namespace lomund::ui
