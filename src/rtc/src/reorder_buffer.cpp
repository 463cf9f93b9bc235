/*
 * Holds packets in a ring of slots indexed by sequence number modulo the capacity. Hold fills a
 * slot. Release walks a range of numbers and delivers and empties the slots that match, in order.
 */
#include "reorder_buffer.h"

#include <algorithm>

namespace lomund::rtc {

ReorderBuffer::ReorderBuffer() : slots_(kCapacity) {}

bool ReorderBuffer::Hold(std::int64_t sequence, std::span<const std::uint8_t> packet) {
  Slot& slot = SlotFor(sequence);
  if (slot.sequence == sequence) return false;
  // A slot that already holds another number is overwritten without changing held_; only an empty
  // slot adds one.
  if (slot.sequence < 0) ++held_;
  slot.sequence = sequence;
  slot.bytes.assign(packet.begin(), packet.end());
  return true;
}

void ReorderBuffer::Release(std::int64_t first, std::int64_t end, const Deliver& deliver) {
  // A scan covers at most one full ring, and it stops early once nothing is held.
  end = std::min(end, first + static_cast<std::int64_t>(slots_.size()));
  for (std::int64_t sequence = first; sequence < end && held_ > 0; ++sequence) {
    Slot& slot = SlotFor(sequence);
    if (slot.sequence != sequence) continue;
    slot.sequence = -1;
    --held_;
    deliver(slot.bytes);
  }
}

}  // namespace lomund::rtc
