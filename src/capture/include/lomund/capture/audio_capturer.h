#pragma once
// Loopback sound of the default output: everything it plays, or only what one
// process tree plays. Each capturer hands interleaved 32-bit float samples to
// a callback on a capture thread of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lomund::capture {

struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

struct AudioBuffer {
  const float* samples = nullptr;  // frames x channels, lent for the callback
  std::size_t frames = 0;
  std::int64_t timestamp = 0;  // steady clock, 100 ns units, when the packet was taken
  bool silent = false;         // the samples are zeros
};

class IAudioCapturer {
 public:
  using AudioCallback = std::function<void(const AudioBuffer&)>;

  virtual ~IAudioCapturer() = default;
  // Buffers go to `callback` on the capture thread, without a lock: the
  // callback must not stop its own capturer. A second call does nothing.
  virtual void Start(AudioCallback callback) = 0;
  // Stops and joins the capture thread.
  virtual void Stop() = 0;
  virtual const AudioFormat& format() const = 0;
  virtual bool per_process() const = 0;
  virtual const std::string& name() const = 0;
};

// One process tree's sound; when that cannot be had, the whole device's,
// with two warnings.
std::unique_ptr<IAudioCapturer> CreateAudioCapturer(std::uint32_t process_id, const AudioFormat& format);
std::unique_ptr<IAudioCapturer> CreateProcessLoopbackCapturer(std::uint32_t process_id, const AudioFormat& format);
std::unique_ptr<IAudioCapturer> CreateDeviceLoopbackCapturer(const AudioFormat& format);

}  // namespace lomund::capture
