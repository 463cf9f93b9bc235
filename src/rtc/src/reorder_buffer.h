// The packets of one received RTP stream that came after a gap, held until
// the gap is filled or given up, then handed on in sequence order. Numbered
// by extended sequence number; it holds at most kCapacity packets, each in a
// slot reused from one packet to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace lomund::rtc {

class ReorderBuffer {
 public:
  static constexpr std::size_t kCapacity = 512;
  using Deliver = std::function<void(std::span<const std::uint8_t>)>;

  ReorderBuffer();

  // Keeps a copy of the packet. The owner keeps every held number within
  // kCapacity of the first it has not handed on. False when one with this
  // number is already held.
  bool Hold(std::int64_t sequence, std::span<const std::uint8_t> packet);
  // Hands on, in order, the held packets numbered from `first` up to before
  // `end`, and forgets them.
  void Release(std::int64_t first, std::int64_t end, const Deliver& deliver);
  std::size_t held() const { return held_; }

 private:
  struct Slot {
    std::int64_t sequence = -1;  // -1: empty
    std::vector<std::uint8_t> bytes;
  };
  Slot& SlotFor(std::int64_t sequence) { return slots_[static_cast<std::size_t>(sequence) % slots_.size()]; }

  std::vector<Slot> slots_;
  std::size_t held_ = 0;
};

}  // namespace lomund::rtc
