#pragma once
// Wakes the one consumer of several queues: each producer rings after it has
// queued something, and the consumer sleeps until a ring or a deadline. A
// ring while the consumer is busy is kept for its next wait, so none is lost
// between the consumer's last look at its queues and its sleep. The consumer
// may sleep on a socket at the same time, so one thread serves a connection
// and its queues without looking at either between events.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <span>

namespace lomund {

class Doorbell {
 public:
  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void Ring();
  // Returns at once when rung since the last wait ended, else at the next
  // ring or at the deadline.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
  // As WaitUntil, and also ends when `fd` is readable (or hung up, or in
  // error); true when it is.
  bool WaitUntilOrReadable(int fd, std::chrono::steady_clock::time_point deadline);
  // As WaitUntil, and also ends when one of `fds` has one of the events it
  // asks for, which its `revents` then says.
  void WaitUntilOr(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline);

 private:
  // Only the first ring after a wait writes to the event descriptor; the
  // wait that takes it reads the descriptor empty.
  std::atomic<bool> ringing_{false};
  int event_fd_;
};

}  // namespace lomund
