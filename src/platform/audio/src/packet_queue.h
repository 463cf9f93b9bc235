#pragma once
// Captured packets waiting for the capture thread, bounded: when the reader
// falls behind, the oldest packets not lent out are dropped. Packets are
// pushed without waking the reader; Notify wakes it once for all of them.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "lomund/hresult.h"
#include "lomund/platform/audio/audio_event.h"

namespace lomund::platform::audio {

class PacketQueue {
 public:
  void Configure(std::uint32_t channels, std::uint32_t max_frames);
  void SetEvent(AudioEvent* event);
  // `played`: when the packet's first sample is played (steady clock, 100 ns).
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
  void Append(Packet packet);

  std::mutex mutex_;
  std::deque<Packet> packets_;
  std::uint32_t channels_ = 2;
  std::uint32_t max_frames_ = 48000;
  std::uint64_t queued_frames_ = 0;
  bool lent_ = false;  // the front packet is with the reader
  AudioEvent* event_ = nullptr;
};

}  // namespace lomund::platform::audio
