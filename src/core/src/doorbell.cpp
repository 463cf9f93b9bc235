#include "lomund/doorbell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace lomund {

namespace {

// The time left until `deadline` for ppoll, 0 when it has passed.
timespec ToTimespec(std::chrono::steady_clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
  return {.tv_sec = static_cast<time_t>(seconds.count()), .tv_nsec = static_cast<long>(nanoseconds.count())};
}

timespec TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return ToTimespec(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
}

}  // namespace

Doorbell::Doorbell() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The steady clock is CLOCK_MONOTONIC.
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd_ < 0) {
    const int error = errno;
    close(event_fd_);
    throw std::system_error(error, std::generic_category(), "timerfd_create");
  }
}

Doorbell::~Doorbell() {
  close(timer_fd_);
  close(event_fd_);
}

void Doorbell::Ring() {
  if (ringing_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  // Cannot fail: the counter never nears its limit.
  [[maybe_unused]] const ssize_t written = write(event_fd_, &one, sizeof one);
}

void Doorbell::RingBy(std::chrono::steady_clock::time_point due) {
  std::lock_guard lock(due_mutex_);
  if (due_ && *due_ <= due) return;
  due_ = due;
  const itimerspec at{.it_interval = {}, .it_value = ToTimespec(due.time_since_epoch())};
  // Cannot fail: the descriptor and the time are valid.
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr);
}

void Doorbell::TakeDueTimes() {
  // Taken, fired or not, before the consumer looks: a later RingBy arms the
  // timer again; an earlier one was for what it is about to look at.
  std::lock_guard lock(due_mutex_);
  if (!due_) return;
  due_.reset();
  // Disarming also clears an expiry not read yet.
  const itimerspec off{};
  timerfd_settime(timer_fd_, 0, &off, nullptr);
}

void Doorbell::WaitUntil(std::chrono::steady_clock::time_point deadline) { WaitUntilOrReadable(-1, deadline); }

bool Doorbell::WaitUntilOrReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd socket{.fd = fd, .events = POLLIN, .revents = 0};
  WaitUntilOr(std::span<pollfd>(&socket, fd >= 0 ? 1 : 0), deadline);
  return (socket.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void Doorbell::WaitUntilOr(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline) {
  // The bell and the due-time timer first, then the caller's descriptors,
  // in one array.
  constexpr std::size_t kOwn = 2;
  constexpr std::size_t kInline = 16;
  pollfd inline_fds[kInline + kOwn];
  std::vector<pollfd> many;
  pollfd* all = inline_fds;
  if (fds.size() > kInline) {
    many.resize(fds.size() + kOwn);
    all = many.data();
  }
  all[0] = {.fd = event_fd_, .events = POLLIN, .revents = 0};
  all[1] = {.fd = timer_fd_, .events = POLLIN, .revents = 0};
  std::copy(fds.begin(), fds.end(), all + kOwn);
  // A ring before this wait has already written: the poll returns at once.
  timespec left = TimeLeft(deadline);
  while (ppoll(all, fds.size() + kOwn, &left, nullptr) < 0 && errno == EINTR) left = TimeLeft(deadline);
  if ((all[0].revents & POLLIN) != 0) {
    std::uint64_t rings = 0;
    [[maybe_unused]] const ssize_t read_bytes = read(event_fd_, &rings, sizeof rings);
    // Emptied before the flag is cleared: a ring after this point writes
    // again and ends the next wait; one before it was for what the consumer
    // is about to look at, and taking its flag orders its queueing before
    // that look.
    ringing_.exchange(false, std::memory_order_acq_rel);
  }
  TakeDueTimes();
  for (std::size_t n = 0; n < fds.size(); ++n) fds[n].revents = all[n + kOwn].revents;
}

}  // namespace lomund
