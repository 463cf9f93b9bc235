/*
 * Holds missing packets in a deque kept in ascending order: AddMissing appends ranges, Arrived
 * finds one by binary search, GiveUpBefore trims the front, Expire drops by age or requests, and
 * TakeDue stamps and counts what it asks for.
 */
#include "nack_list.h"

#include <algorithm>

namespace lomund::rtc {

std::size_t NackList::AddMissing(std::int64_t from, std::int64_t to, Clock::time_point now) {
  if (to <= from) return 0;
  std::size_t given_up = 0;
  const auto room = static_cast<std::int64_t>(kMaxMissing);
  // Example: from 100, to 700 is 600 wide; 88 are given up and 188 to 699 are added.
  if (to - from > room) {
    given_up = static_cast<std::size_t>(to - room - from);
    from = to - room;
  }
  for (std::int64_t sequence = from; sequence < to; ++sequence) entries_.push_back({sequence, now, {}, 0});
  // Older entries pushed past kMaxMissing are also counted as given up.
  while (entries_.size() > kMaxMissing) {
    entries_.pop_front();
    ++given_up;
  }
  return given_up;
}

NackList::Arrival NackList::Arrived(std::int64_t sequence, Clock::time_point now) {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                                      [](const Entry& entry, std::int64_t wanted) { return entry.sequence < wanted; });
  if (found == entries_.end() || found->sequence != sequence) return {};
  Arrival arrival{true, std::nullopt};
  // After more than one request, it is unknown which request the resend answers, so no round trip
  // is taken.
  if (found->requests == 1) arrival.round_trip = now - found->asked;
  entries_.erase(found);
  return arrival;
}

std::size_t NackList::GiveUpBefore(std::int64_t sequence) {
  std::size_t given_up = 0;
  while (!entries_.empty() && entries_.front().sequence < sequence) {
    entries_.pop_front();
    ++given_up;
  }
  return given_up;
}

std::size_t NackList::Expire(Clock::time_point now, Clock::duration round_trip) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& entry) {
    return now - entry.noticed >= kMaxAge || (entry.requests >= kMaxRequests && now - entry.asked >= kGiveUpAfter * round_trip);
  });
  return before - entries_.size();
}

std::vector<std::uint16_t> NackList::TakeDue(Clock::time_point now, Clock::duration round_trip) {
  std::vector<std::uint16_t> due;
  const auto is_due = [&](const Entry& entry) {
    if (entry.requests == 0) return now - entry.noticed >= kReorderWait;
    return entry.requests < kMaxRequests && now - entry.asked >= round_trip;
  };
  // Checked before last_request_ is set, so the spacing starts only from a request actually made.
  if (last_request_ && now - *last_request_ < kRequestSpacing) return due;
  if (std::none_of(entries_.begin(), entries_.end(), is_due)) return due;
  last_request_ = now;
  for (Entry& entry : entries_) {
    // Due entries past the cap wait for a later request, oldest first.
    if (due.size() == kMaxPerRequest) break;
    if (!is_due(entry)) continue;
    entry.asked = now;
    ++entry.requests;
    // The cast keeps the low 16 bits, the wire's sequence number.
    due.push_back(static_cast<std::uint16_t>(entry.sequence));
  }
  return due;
}

std::optional<std::int64_t> NackList::oldest() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().sequence;
}

}  // namespace lomund::rtc
