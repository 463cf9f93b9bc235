#pragma once
// Follows the sequence numbers of one received RTP stream, in the manner of
// RFC 3550 appendix A.1: duplicates and late packets are dropped, gaps are
// reported, and a large jump is believed only when the next packet follows it.

#include <cstdint>

namespace lomund::media {

class RtpSequenceTracker {
 public:
  enum class Step {
    kNext,         // the packet after the last one
    kLostOne,      // one packet is missing before this one
    kLostSeveral,  // several are missing, or the sender restarted its numbering
    kDrop,         // a duplicate, a late packet, or an unconfirmed jump
  };

  Step Update(std::uint16_t sequence) {
    if (!have_last_) {
      have_last_ = true;
      last_ = sequence;
      return Step::kNext;
    }
    const int delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - last_));
    if (delta >= 1 && delta <= kMaxDropout) return Accept(sequence, delta);
    if (delta <= 0 && delta >= -kMaxMisorder) return Step::kDrop;
    if (have_restart_ && sequence == restart_sequence_) {
      Accept(sequence, delta);
      return Step::kLostSeveral;
    }
    have_restart_ = true;
    restart_sequence_ = static_cast<std::uint16_t>(sequence + 1);
    return Step::kDrop;
  }

 private:
  static constexpr int kMaxDropout = 3000;
  static constexpr int kMaxMisorder = 100;

  Step Accept(std::uint16_t sequence, int delta) {
    last_ = sequence;
    have_restart_ = false;
    return delta == 1 ? Step::kNext : delta == 2 ? Step::kLostOne : Step::kLostSeveral;
  }

  std::uint16_t last_ = 0;
  bool have_last_ = false;
  std::uint16_t restart_sequence_ = 0;
  bool have_restart_ = false;
};

}  // namespace lomund::media
