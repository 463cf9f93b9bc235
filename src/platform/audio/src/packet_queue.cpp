#include "packet_queue.h"

namespace lomund::platform::audio {

void PacketQueue::Configure(std::uint32_t channels, std::uint32_t max_frames) {
  std::lock_guard lock(mutex_);
  channels_ = channels;
  max_frames_ = max_frames;
}

void PacketQueue::SetEvent(AudioEvent* event) {
  std::lock_guard lock(mutex_);
  event_ = event;
}

void PacketQueue::Push(const float* samples, std::uint32_t frames, std::int64_t played) {
  Append({std::vector<float>(samples, samples + static_cast<std::size_t>(frames) * channels_), frames, false, played});
}

void PacketQueue::PushSilence(std::uint32_t frames, std::int64_t played) {
  Append({std::vector<float>(static_cast<std::size_t>(frames) * channels_, 0.0f), frames, true, played});
}

void PacketQueue::Append(Packet packet) {
  if (packet.frames == 0) return;
  std::lock_guard lock(mutex_);
  queued_frames_ += packet.frames;
  packets_.push_back(std::move(packet));
  // Drop the oldest packets, but never the one the reader holds.
  const std::size_t keep_front = lent_ ? 1 : 0;
  while (queued_frames_ > max_frames_ && packets_.size() > keep_front + 1) {
    auto victim = packets_.begin() + static_cast<std::ptrdiff_t>(keep_front);
    queued_frames_ -= victim->frames;
    packets_.erase(victim);
  }
}

void PacketQueue::Notify() {
  std::lock_guard lock(mutex_);
  if (event_ != nullptr && packets_.size() > (lent_ ? 1u : 0u)) event_->Set();
}

void PacketQueue::Clear() {
  std::lock_guard lock(mutex_);
  if (lent_) {
    packets_.erase(packets_.begin() + 1, packets_.end());
    queued_frames_ = packets_.front().frames;
  } else {
    packets_.clear();
    queued_frames_ = 0;
  }
}

HRESULT PacketQueue::NextPacketSize(std::uint32_t* frames) {
  if (frames == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  *frames = packets_.empty() || lent_ ? 0 : packets_.front().frames;
  return S_OK;
}

HRESULT PacketQueue::Front(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                           std::uint64_t* played) {
  if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (packets_.empty() || lent_) {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  Packet& packet = packets_.front();
  // Packets are not moved while lent: the deque keeps elements in place and
  // the front is never dropped.
  *data = reinterpret_cast<const std::uint8_t*>(packet.samples.data());
  *frames = packet.frames;
  *flags = packet.silent ? 0x2u : 0u;
  if (played != nullptr) *played = static_cast<std::uint64_t>(packet.played);
  lent_ = true;
  return S_OK;
}

HRESULT PacketQueue::Release(std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  if (!lent_ || packets_.empty() || packets_.front().frames != frames) return E_INVALIDARG;
  queued_frames_ -= frames;
  packets_.pop_front();
  lent_ = false;
  return S_OK;
}

}  // namespace lomund::platform::audio
