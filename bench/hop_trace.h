#pragma once
// Times each hop of a shared picture, from the screen to the player's
// connection, out of the marks the share's threads make (lomund/frame_trace.h).
// Times are CLOCK_MONOTONIC nanoseconds, as in counter_rig.h.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "counter_rig.h"
#include "lomund/frame_trace.h"

namespace lomund::bench {

class HopTrace {
 public:
  // Becomes the marks' sink; one at a time.
  HopTrace();
  ~HopTrace();
  HopTrace(const HopTrace&) = delete;
  HopTrace& operator=(const HopTrace&) = delete;

  struct HopTimes {
    std::string name;
    std::vector<double> ms;
  };
  // Each hop's times for the marks made from `from` to `to`; the draw
  // times of the counter window begin the first hop.
  std::vector<HopTimes> Hops(const CounterWindow& window, std::int64_t from, std::int64_t to) const;

 private:
  struct Event {
    frame_trace::Hop hop;
    std::int64_t frame;
    std::int64_t at;
    std::int64_t link;     // the thread's mark this one continues: its frame
    std::int64_t link_at;  // and its time; 0 when none
  };
  static void Record(frame_trace::Hop hop, std::int64_t frame);

  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace lomund::bench
