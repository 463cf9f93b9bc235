#pragma once
// The pictures of one PipeWire node, read on a PipeWire thread loop of the
// stream's own from a remote the portal handed over. The stream takes BGRx or
// BGRA in memory the CPU can map, follows a size change in the middle of the
// stream, and says once when the stream has ended from outside (the node or
// PipeWire gone, a stream error).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace lomund::platform::portal {

struct StreamFrame {
  std::uint8_t* data = nullptr;  // the first row; valid during the handler only
  std::uint32_t stride = 0;      // bytes from one row to the next
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;               // BGRA rather than BGRx
  std::int64_t timestamp = 0;           // steady clock when the buffer was taken, 100 ns units
  std::int64_t compositor_time_ns = 0;  // the producer's frame time (CLOCK_MONOTONIC ns); 0 when not sent
};

class PipeWireStream {
 public:
  using FrameHandler = std::function<void(const StreamFrame&)>;
  using EndedHandler = std::function<void()>;

  // Connects to the remote `fd` (owned from now on, even when this throws
  // lomund::Error) and to the node `node_id`. Both handlers run on the
  // stream's thread; `on_ended` once.
  PipeWireStream(int fd, std::uint32_t node_id, FrameHandler on_frame, EndedHandler on_ended);
  // Stops as Stop does.
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Ends the stream and its thread; afterwards no handler runs. Must not be
  // called from a handler.
  void Stop();
  bool ended() const { return ended_.load(); }

  // The stream's machinery, private to its source file.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ended_{false};
  friend struct Impl;
};

}  // namespace lomund::platform::portal
