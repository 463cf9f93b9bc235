/*
 * Decides when a session has been idle long enough to end, allowing graceSeconds once a player has
 * been seen and neverSeenGraceSeconds otherwise.
 */
#include "lomund/session/idle_timer.h"

namespace lomund::session {

bool IdleTimer::Update(std::uint64_t players, bool waiting, std::int64_t now, std::uint64_t graceSeconds,
                       std::uint64_t neverSeenGraceSeconds) {
  if (players > 0) {
    seen = true;
    idleSince = 0;
    return false;
  }
  if (waiting && !seen) {
    idleSince = 0;
    return false;
  }
  if (idleSince == 0) {
    idleSince = now;
    return false;
  }
  const std::uint64_t limit_seconds = seen ? graceSeconds : neverSeenGraceSeconds;
  // now is in nanoseconds: a 30 s grace needs a difference of 30,000,000,000.
  return now - idleSince >= static_cast<std::int64_t>(limit_seconds * 1'000'000'000ULL);
}

}  // namespace lomund::session
