#include "packet_queue.h"

#include <algorithm>
#include <utility>

namespace lomund::platform::audio {

void PacketQueue::Configure(std::uint32_t channels, std::uint32_t max_frames, std::uint32_t packet_frames) {
  std::lock_guard lock(mutex_);
  channels_ = channels;
  max_frames_ = max_frames;
  packet_frames_ = packet_frames;
}

void PacketQueue::SetEvent(AudioEvent* event) {
  std::lock_guard lock(event_mutex_);
  event_ = event;
}

void PacketQueue::Push(const float* samples, std::uint32_t frames, std::int64_t played) {
  Append(samples, frames, played);
}

void PacketQueue::PushSilence(std::uint32_t frames, std::int64_t played) { Append(nullptr, frames, played); }

void PacketQueue::Append(const float* samples, std::uint32_t frames, std::int64_t played) {
  if (frames == 0) return;
  const bool silent = samples == nullptr;
  const std::size_t count = static_cast<std::size_t>(frames) * channels_;
  std::lock_guard lock(mutex_);
  // The packet the reader holds must not move; one it has not taken may grow.
  const bool last_is_lent = lent_ && count_ == 1;
  if (open_ && count_ > 0 && !last_is_lent) {
    Packet& last = At(count_ - 1);
    if (last.silent == silent && last.frames + frames <= packet_frames_) {
      if (silent) {
        last.samples.resize(last.samples.size() + count, 0.0f);
      } else {
        last.samples.insert(last.samples.end(), samples, samples + count);
      }
      last.frames += frames;
      queued_frames_ += frames;
      return;
    }
  }
  Packet& packet = NewPacket();
  // Room for the pieces that may join it, kept for the packets after it.
  packet.samples.reserve(std::max<std::size_t>(count, std::size_t{packet_frames_} * channels_));
  if (silent) {
    packet.samples.assign(count, 0.0f);
  } else {
    packet.samples.assign(samples, samples + count);
  }
  packet.frames = frames;
  packet.silent = silent;
  packet.played = played;
  queued_frames_ += frames;
  open_ = true;
  // Drop the oldest packets, but never the one the reader holds.
  const std::size_t keep_front = lent_ ? 1 : 0;
  while (queued_frames_ > max_frames_ && count_ > keep_front + 1) {
    // The held packet takes the dropped one's place; its samples stay where
    // they are, only the two vectors' ownership is swapped.
    if (keep_front == 1) std::swap(At(0), At(1));
    PopFront();
  }
}

PacketQueue::Packet& PacketQueue::NewPacket() {
  if (count_ == slots_.size()) {
    // Full: the ring grows, its packets laid out from the start. Moving a
    // packet leaves its samples where they are, the held one's too.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    slots_.resize(std::max<std::size_t>(4, slots_.size() * 2));
  }
  ++count_;
  return At(count_ - 1);
}

void PacketQueue::PopFront() {
  queued_frames_ -= At(0).frames;
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

void PacketQueue::Notify() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    if (count_ <= (lent_ ? 1u : 0u)) return;
  }
  std::lock_guard lock(event_mutex_);
  if (event_ != nullptr) event_->Set();
}

void PacketQueue::Clear() {
  std::lock_guard lock(mutex_);
  open_ = false;
  count_ = lent_ ? 1 : 0;
  queued_frames_ = lent_ ? At(0).frames : 0;
}

HRESULT PacketQueue::NextPacketSize(std::uint32_t* frames) {
  if (frames == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  *frames = count_ == 0 || lent_ ? 0 : At(0).frames;
  return S_OK;
}

HRESULT PacketQueue::Front(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                           std::uint64_t* played) {
  if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (count_ == 0 || lent_) {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  const Packet& packet = At(0);
  *data = reinterpret_cast<const std::uint8_t*>(packet.samples.data());
  *frames = packet.frames;
  *flags = packet.silent ? 0x2u : 0u;
  if (played != nullptr) *played = static_cast<std::uint64_t>(packet.played);
  lent_ = true;
  return S_OK;
}

HRESULT PacketQueue::Release(std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  if (!lent_ || count_ == 0 || At(0).frames != frames) return E_INVALIDARG;
  PopFront();
  lent_ = false;
  return S_OK;
}

}  // namespace lomund::platform::audio
