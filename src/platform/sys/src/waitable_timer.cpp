#include "lomund/platform/sys/waitable_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace lomund::platform {
namespace {

class TimerFd final : public WaitableTimer {
 public:
  explicit TimerFd(int fd) : fd_(fd) {}
  ~TimerFd() override { ::close(fd_); }
  TimerFd(const TimerFd&) = delete;
  TimerFd& operator=(const TimerFd&) = delete;

  bool SetRelative(std::int64_t due_100ns) override {
    // A zero it_value would disarm the timer and leave Wait blocked forever.
    if (due_100ns <= 0) return false;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(due_100ns / 10'000'000);
    spec.it_value.tv_nsec = static_cast<long>((due_100ns % 10'000'000) * 100);
    return ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
  }

  bool Wait() override {
    std::uint64_t expirations = 0;
    // An interrupted read counts as a failed wait; the caller spins the rest.
    return ::read(fd_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<WaitableTimer> CreateWaitableTimer(bool /*high_resolution*/) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<TimerFd>(fd);
}

}  // namespace lomund::platform
