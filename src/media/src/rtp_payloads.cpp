#include "lomund/media/rtp_payloads.h"

namespace lomund::media {

void RtpPayloads::Add(std::initializer_list<ByteSpan> parts) {
  for (const ByteSpan part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  ends.push_back(bytes.size());
}

RtpPayloadMemo& RtpPayloadMemo::operator=(const RtpPayloadMemo& other) noexcept {
  if (this != &other) {
    std::lock_guard lock(mutex_);
    made_.clear();
  }
  return *this;
}

const RtpPayloads& RtpPayloadMemo::Get(ByteSpan access_unit, std::size_t max_packet_size, RtpPayloadCutter cut) const {
  std::lock_guard lock(mutex_);
  for (const auto& [size, payloads] : made_) {
    if (size == max_packet_size) return *payloads;
  }
  auto payloads = std::make_unique<const RtpPayloads>(cut(access_unit, max_packet_size));
  return *made_.emplace_back(max_packet_size, std::move(payloads)).second;
}

}  // namespace lomund::media
