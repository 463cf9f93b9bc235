#pragma once
// Captured packets waiting for the capture thread, bounded: when the reader
// falls behind, the oldest packets not lent out are dropped. Packets are
// pushed without waking the reader; Notify wakes it once for all of them.
// Pieces pushed between two wakes join into one packet while they are of a
// kind (sound or silence) and make no more than the packet size, so that a
// fragment the server hands over in pieces reaches the reader whole. The
// packets' storage is kept and reused: a steady capture allocates nothing.

#include <cstdint>
#include <mutex>
#include <vector>

#include "lomund/hresult.h"
#include "lomund/platform/audio/audio_event.h"

namespace lomund::platform::audio {

class PacketQueue {
 public:
  // `packet_frames`: the most that pieces pushed together join into.
  void Configure(std::uint32_t channels, std::uint32_t max_frames, std::uint32_t packet_frames);
  void SetEvent(AudioEvent* event);
  // `played`: when the piece's first sample is played (steady clock, 100 ns).
  void Push(const float* samples, std::uint32_t frames, std::int64_t played);
  void PushSilence(std::uint32_t frames, std::int64_t played);
  // Wakes the reader when packets wait for it.
  void Notify();
  void Clear();

  HRESULT NextPacketSize(std::uint32_t* frames);
  HRESULT Front(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags, std::uint64_t* played);
  HRESULT Release(std::uint32_t frames);

 private:
  struct Packet {
    std::vector<float> samples;
    std::uint32_t frames = 0;
    bool silent = false;
    std::int64_t played = 0;
  };
  // `samples` null: silence.
  void Append(const float* samples, std::uint32_t frames, std::int64_t played);
  Packet& At(std::size_t position) { return slots_[(head_ + position) % slots_.size()]; }
  Packet& NewPacket();
  void PopFront();

  std::mutex mutex_;  // the packets'; the reader takes only this one
  std::vector<Packet> slots_;  // a ring: count_ packets from head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint32_t channels_ = 2;
  std::uint32_t max_frames_ = 48000;
  std::uint32_t packet_frames_ = 480;
  std::uint64_t queued_frames_ = 0;
  bool lent_ = false;  // the front packet is with the reader
  bool open_ = false;  // the last packet came since the reader was last woken
  // The event is set outside mutex_, so that the reader it wakes does not
  // find the packets still locked; its own lock keeps it from going while it
  // is set.
  std::mutex event_mutex_;
  AudioEvent* event_ = nullptr;
};

}  // namespace lomund::platform::audio
