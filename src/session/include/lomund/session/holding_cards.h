#pragma once
// The cards a watch can show, each a holding clip of its own: the card that
// waits to be let in, built at once, and the others (the sharer cannot be
// reached yet; why a watch ends), built one after another once asked for.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "lomund/session/holding_clip.h"

namespace lomund::session {

enum class Card : std::uint8_t {
  waiting,       // "Waiting to be let in"
  unreachable,   // "Can't reach the sharer yet"
  ended,         // "This share has ended"
  said_no,       // "The person sharing said no"
  invalid_link,  // "This link is no longer valid"
  cannot_reach,  // "Lomund can't reach the share"
};

// The card's title; its bottom line is said by the clip's configuration.
const char* CardTitle(Card card);

class HoldingCards {
 public:
  // Starts building the waiting card at `fps`.
  explicit HoldingCards(std::uint32_t fps);
  // Waits for the clip being built; builds no further one.
  ~HoldingCards();
  HoldingCards(const HoldingCards&) = delete;
  HoldingCards& operator=(const HoldingCards&) = delete;

  // Starts building the other cards, unless they are built or being built.
  void Prepare();
  // The waiting card's clip, built or still building.
  HoldingClip& Waiting() { return *clips_[0]; }
  // A card's clip once it is built with pictures; null before that and when
  // its build failed.
  const HoldingClip* Ready(Card card) const;

 private:
  static constexpr std::size_t kCards = 6;

  void BuildOthers();

  const std::uint32_t fps_;
  mutable std::mutex mutex_;
  std::array<std::unique_ptr<HoldingClip>, kCards> clips_;
  std::atomic<bool> stopping_{false};
  std::thread builder_;
};

}  // namespace lomund::session
