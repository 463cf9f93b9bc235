/*
 * Wraps socket calls so that each helper retries EINTR itself. Fd owns one descriptor, and a move
 * hands it over through release. Readers wait with PollReadable, then call RecvSome. SendAll loops
 * non-blocking sends and polls against one deadline. SendRoom and SendSome serve callers that must
 * never block.
 */
#include "lomund/platform/net/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lomund::platform::net {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor this held is closed, and other is left at -1, so its destructor closes
    // nothing.
    reset(other.release());
  }
  return *this;
}

int Fd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

bool PollReadable(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a wait restarted after EINTR gets only the remaining time: with
  // 100 ms and an interruption at 30 ms, the next wait is 70 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait_ms = timeout_ms;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int result = ::poll(&entry, 1, wait_ms);
    if (result > 0) {
      return (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    // A result of 0 is the timeout; any other error ends the wait as not readable.
    if (result == 0 || errno != EINTR) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait_ms = left > 0 ? static_cast<int>(left) : 0;
  }
}

ssize_t RecvSome(int fd, void* data, std::size_t length) {
  for (;;) {
    const ssize_t result = ::recv(fd, data, length, 0);
    if (result >= 0 || errno != EINTR) {
      return result;
    }
  }
}

bool SendAll(int fd, const void* data, std::size_t length, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kMaxSend = 65536;
  const auto deadline = Clock::now() + timeout;
  const auto* next = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_DONTWAIT keeps a blocking socket from stalling past the deadline, and MSG_NOSIGNAL
    // avoids SIGPIPE.
    const ssize_t sent = ::send(fd, next, std::min(length, kMaxSend), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      next += sent;
      length -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    // A send of 0 bytes on a non-empty buffer is treated as failure, so the loop cannot spin on
    // it.
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd entry{fd, POLLOUT, 0};
    // Readiness and the timeout both lead back to send: once time is up, the next EAGAIN finds no
    // time left and returns false.
    if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool PollWritable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLOUT, 0};
  const int result = ::poll(&entry, 1, timeout_ms);
  // This wait does not retry EINTR, so an interrupted wait returns false.
  return result > 0 && (entry.revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::size_t SendRoom(int fd) {
  // The kernel's own accounting of the send buffer, overheads included: a
  // count of the bytes waiting would promise room the buffer does not have.
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof memory;
  // A shorter answer may lack the fields read below, so it counts as no room.
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0 || size < sizeof memory) {
    return 0;
  }
  const std::uint32_t used = std::max(memory[SK_MEMINFO_WMEM_QUEUED], memory[SK_MEMINFO_WMEM_ALLOC]);
  const std::uint32_t buffer = memory[SK_MEMINFO_SNDBUF];
  // Example: a buffer of 87040 with 20000 used gives (87040 - 20000) / 2 = 33520 bytes.
  return buffer > used ? (buffer - used) / 2 : 0;
}

ssize_t SendSome(int fd, const void* data, std::size_t length) {
  iovec part{.iov_base = const_cast<void*>(data), .iov_len = length};
  return SendSome(fd, std::span<const iovec>(&part, 1));
}

ssize_t SendSome(int fd, std::span<const iovec> parts) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts.data());
  message.msg_iovlen = parts.size();
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      return sent;
    }
    // A full buffer is not an error here and reports 0 bytes.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

int Accept(int listener) {
  for (;;) {
    // SOCK_CLOEXEC is set as part of the accept, so an exec on another thread cannot inherit the
    // descriptor in between.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) {
      return fd;
    }
  }
}

bool SetNoDelay(int fd) {
  const int on = 1;
  // Disables Nagle's algorithm, so small writes go out at once.
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void Shutdown(int fd) noexcept {
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace lomund::platform::net
