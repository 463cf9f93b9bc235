#pragma once
// Wakes the one consumer of several queues: each producer rings after it has
// queued something, and the consumer sleeps until a ring or a deadline. A
// ring while the consumer is busy is kept for its next wait, so none is lost
// between the consumer's last look at its queues and its sleep.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lomund {

class Doorbell {
 public:
  void Ring();
  // Returns at once when rung since the last wait ended, else at the next
  // ring or at the deadline.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable rung_;
  bool ringing_ = false;
};

}  // namespace lomund
