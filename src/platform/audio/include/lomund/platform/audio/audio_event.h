#pragma once
// An auto-reset event: Set wakes one Wait, which clears it.

#include <chrono>

namespace lomund::platform::audio {

class AudioEvent {
 public:
  // Throws std::system_error when the system has no event to give.
  AudioEvent();
  ~AudioEvent();
  AudioEvent(const AudioEvent&) = delete;
  AudioEvent& operator=(const AudioEvent&) = delete;

  void Set() noexcept;
  // True when the event was set (and is now clear), false on the time-out.
  bool Wait(std::chrono::milliseconds timeout) noexcept;

 private:
  int fd_;
};

}  // namespace lomund::platform::audio
