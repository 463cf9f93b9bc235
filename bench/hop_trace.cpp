/*
 * Collects the share threads' hop marks through a process-wide sink and turns them into per-hop
 * latencies. Record runs on each marking thread: it remembers that thread's last start mark, so a
 * later end mark can carry a link to it, then appends the event under the mutex. Hops copies the
 * events and sorts them by time. It pairs each end with its start, either through that link or by
 * frame id through maps, and keeps only the ends that fall in [from, to).
 */
#include "hop_trace.h"

#include <algorithm>
#include <map>

namespace lomund::bench {
namespace {

using Hop = frame_trace::Hop;

// Record is a static sink function, so it reaches the live trace only through this pointer, which
// is set between construction and destruction.
HopTrace* g_trace = nullptr;

constexpr std::int64_t kStaleNs = 1'000'000'000;  // a unit's address is used again after that

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

HopTrace::HopTrace() {
  // The pointer is set before the sink is registered, so a mark arriving right away finds it.
  g_trace = this;
  frame_trace::SetSink(&HopTrace::Record);
}

HopTrace::~HopTrace() {
  // The sink is unregistered before the pointer is cleared, the reverse of the constructor's
  // order.
  frame_trace::SetSink(nullptr);
  g_trace = nullptr;
}

void HopTrace::Record(Hop hop, std::int64_t frame) {
  // What each thread marked last: the capture thread's pending damage, the
  // encode thread's picture, a delivery thread's unit.
  thread_local std::int64_t last_frame = 0;
  thread_local std::int64_t last_at = 0;
  const std::int64_t at = MonotonicNs();
  Event event{hop, frame, at, 0, 0};
  switch (hop) {
    case Hop::kDamaged:
    case Hop::kEncodeStarted:
    case Hop::kPopped:
      last_frame = frame;
      last_at = at;
      break;
    case Hop::kGrabbed:
    // A publish leaves last_at in place, so every publish after one encode start links to that
    // start.
    case Hop::kPublished:
    case Hop::kSent:
      event.link = last_frame;
      event.link_at = last_at;
      if (hop != Hop::kPublished) last_at = 0;  // a damage or a unit is followed once
      break;
    case Hop::kInSlot:
      break;
  }
  std::lock_guard lock(g_trace->mutex_);
  g_trace->events_.push_back(event);
}

std::vector<HopTrace::HopTimes> HopTrace::Hops(const CounterWindow& window, std::int64_t from, std::int64_t to) const {
  std::vector<Event> events;
  {
    std::lock_guard lock(mutex_);
    events = events_;
  }
  // Each event's time was read before the lock was taken.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  std::vector<HopTimes> hops = {{"drawn (helper's word) -> damage", {}},     {"damage -> grabbed", {}},
                           {"grabbed -> in slot (convert)", {}}, {"in slot -> encode starts", {}},
                           {"encode -> published", {}},       {"published -> taken off bus", {}},
                           {"taken -> sent (RTSP)", {}}};
  std::map<std::int64_t, std::int64_t> grabbed, in_slot, published;
  for (const Event& e : events) {
    // Events outside the window still fill the maps, so an end inside the window can pair with a
    // start just before it.
    const bool counted = e.at >= from && e.at < to;
    switch (e.hop) {
      case Hop::kDamaged:
        if (const auto drawn = window.NearestDraw(e.at); counted && drawn) hops[0].ms.push_back(Ms(e.at - *drawn));
        break;
      case Hop::kGrabbed:
        grabbed[e.frame] = e.at;
        if (counted && e.link_at != 0) hops[1].ms.push_back(Ms(e.at - e.link_at));
        break;
      case Hop::kInSlot:
        // Each grab is used once: frame 7 grabbed at 10 ms and in slot at 13 ms gives 3 ms, and a
        // later in-slot mark for 7 finds nothing.
        if (const auto it = grabbed.find(e.frame); it != grabbed.end()) {
          if (counted) hops[2].ms.push_back(Ms(e.at - it->second));
          in_slot[e.frame] = e.at;
          grabbed.erase(it);
        }
        break;
      case Hop::kEncodeStarted:
        // A repeated picture waited for nothing: only its first encode counts.
        if (const auto it = in_slot.find(e.frame); it != in_slot.end()) {
          if (counted) hops[3].ms.push_back(Ms(e.at - it->second));
          in_slot.erase(it);
        }
        break;
      case Hop::kPublished:
        published[e.frame] = e.at;
        if (counted && e.link_at != 0) hops[4].ms.push_back(Ms(e.at - e.link_at));
        break;
      case Hop::kPopped:
        // Published entries are never erased, so each pop of the same unit pairs with its publish;
        // the age check stops a reused address from pairing with a publish over a second old.
        if (const auto it = published.find(e.frame); counted && it != published.end() && e.at - it->second < kStaleNs) {
          hops[5].ms.push_back(Ms(e.at - it->second));
        }
        break;
      case Hop::kSent:
        // The sent hop is timed from the pop this thread linked, and it counts only when that
        // popped unit was published less than a second before the pop.
        if (const auto it = published.find(e.link); counted && e.link_at != 0 && it != published.end() &&
                                                     e.link_at - it->second < kStaleNs) {
          hops[6].ms.push_back(Ms(e.at - e.link_at));
        }
        break;
    }
  }
  return hops;
}

}  // namespace lomund::bench
