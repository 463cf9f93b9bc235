#pragma once
// Wakes the one consumer of several queues: each producer rings after it has
// queued something, and the consumer sleeps until a ring or a deadline. A
// ring while the consumer is busy is kept for its next wait, so none is lost
// between the consumer's last look at its queues and its sleep. The consumer
// may sleep on a socket at the same time, so one thread serves a connection
// and its queues without looking at either between events.
//
// A producer whose item may wait a little rings with a due time instead: the
// consumer then looks by that time, or sooner when it wakes for another
// queue, so the item goes out with that queue's without a wake of its own.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>

namespace lomund {

class Doorbell {
 public:
  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void Ring();
  // The consumer looks at its queues by `due` at the latest: a timer wakes
  // it then unless a ring or an earlier due time did before. Costs the
  // consumer no wake when it wakes before `due` anyway.
  void RingBy(std::chrono::steady_clock::time_point due);
  // Takes the due times given so far, as the end of a wait does: for a
  // consumer about to look at its queues without having waited, so that
  // what it takes now does not wake it later.
  void TakeDueTimes();
  // Returns at once when rung since the last wait ended, else at the next
  // ring, the earliest due time of RingBy or the deadline. Every due time
  // given before it returns is taken by it.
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
  // The earliest due time not yet taken by a wait, and the timer armed for it.
  std::mutex due_mutex_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  int timer_fd_;
};

}  // namespace lomund
