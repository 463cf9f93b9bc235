#include "lomund/doorbell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace lomund {

namespace {

// The time left until `deadline` for ppoll, 0 when it has passed.
timespec TimeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return {.tv_sec = static_cast<time_t>(seconds.count()), .tv_nsec = static_cast<long>(nanoseconds.count())};
}

}  // namespace

Doorbell::Doorbell() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Doorbell::~Doorbell() { close(event_fd_); }

void Doorbell::Ring() {
  if (ringing_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  // Cannot fail: the counter never nears its limit.
  [[maybe_unused]] const ssize_t written = write(event_fd_, &one, sizeof one);
}

void Doorbell::WaitUntil(std::chrono::steady_clock::time_point deadline) { WaitUntilOrReadable(-1, deadline); }

bool Doorbell::WaitUntilOrReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd socket{.fd = fd, .events = POLLIN, .revents = 0};
  WaitUntilOr(std::span<pollfd>(&socket, fd >= 0 ? 1 : 0), deadline);
  return (socket.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void Doorbell::WaitUntilOr(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline) {
  // The bell first, then the caller's descriptors, in one array.
  constexpr std::size_t kInline = 16;
  pollfd inline_fds[kInline + 1];
  std::vector<pollfd> many;
  pollfd* all = inline_fds;
  if (fds.size() > kInline) {
    many.resize(fds.size() + 1);
    all = many.data();
  }
  all[0] = {.fd = event_fd_, .events = POLLIN, .revents = 0};
  std::copy(fds.begin(), fds.end(), all + 1);
  // A ring before this wait has already written: the poll returns at once.
  timespec left = TimeLeft(deadline);
  while (ppoll(all, fds.size() + 1, &left, nullptr) < 0 && errno == EINTR) left = TimeLeft(deadline);
  if ((all[0].revents & POLLIN) != 0) {
    std::uint64_t rings = 0;
    [[maybe_unused]] const ssize_t read_bytes = read(event_fd_, &rings, sizeof rings);
    // Emptied before the flag is cleared: a ring after this point writes
    // again and ends the next wait; one before it was for what the consumer
    // is about to look at, and taking its flag orders its queueing before
    // that look.
    ringing_.exchange(false, std::memory_order_acq_rel);
  }
  for (std::size_t n = 0; n < fds.size(); ++n) fds[n].revents = all[n + 1].revents;
}

}  // namespace lomund
