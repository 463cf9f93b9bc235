/*
 * Keeps cut payloads back to back in one buffer with their end offsets. RtpPayloadMemo memoises
 * cuts per packet size in a linked list, newest first, that readers search without the lock.
 */
#include "lomund/media/rtp_payloads.h"

#include <utility>

namespace lomund::media {

void RtpPayloads::Add(std::initializer_list<ByteSpan> parts) {
  for (const ByteSpan part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  ends.push_back(bytes.size());
}

RtpPayloadMemo::~RtpPayloadMemo() { Clear(); }

RtpPayloadMemo& RtpPayloadMemo::operator=(const RtpPayloadMemo& other) noexcept {
  // Copy assignment takes none of the other's cuts; it only drops this one's.
  if (this != &other) Clear();
  return *this;
}

void RtpPayloadMemo::Clear() noexcept {
  const Made* made = newest_.exchange(nullptr, std::memory_order_acquire);
  while (made != nullptr) delete std::exchange(made, made->older);
}

const RtpPayloads& RtpPayloadMemo::Get(ByteSpan access_unit, std::size_t max_packet_size, RtpPayloadCutter cut) const {
  const auto find = [max_packet_size](const Made* made) {
    while (made != nullptr && made->max_packet_size != max_packet_size) made = made->older;
    return made;
  };
  if (const Made* made = find(newest_.load(std::memory_order_acquire))) return made->payloads;
  std::lock_guard lock(cutting_);
  const Made* newest = newest_.load(std::memory_order_relaxed);
  // Searched again under the lock, since another thread may have published this size after the
  // first search.
  if (const Made* made = find(newest)) return made->payloads;
  auto* made = new Made{max_packet_size, cut(access_unit, max_packet_size), newest};
  newest_.store(made, std::memory_order_release);
  return made->payloads;
}

}  // namespace lomund::media
