#pragma once
// Decides when a watch nobody plays should end: after the grace period once
// its last player has gone, or after a longer wait when no player has opened
// it at all. A watch whose viewer is still waiting to be let in is not idle:
// its player cannot get a picture before that.

#include <cstdint>

namespace lomund::session {

struct IdleTimer {
  // How long a watch no player ever opened stays, from its first idle poll
  // after the viewer was let in.
  static constexpr std::uint64_t kNeverSeenGraceSeconds = 30;

  // Called at each poll with the current number of players, whether the
  // viewer still waits to be let in, and the steady clock in nanoseconds;
  // true when the watch should end.
  bool Update(std::uint64_t players, bool waiting, std::int64_t now, std::uint64_t graceSeconds,
              std::uint64_t neverSeenGraceSeconds = kNeverSeenGraceSeconds);

  bool seen = false;           // a player has been seen
  std::int64_t idleSince = 0;  // steady-clock ns of the first idle poll; 0 while not counting
};

}  // namespace lomund::session
