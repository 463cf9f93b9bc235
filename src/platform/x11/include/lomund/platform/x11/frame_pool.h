#pragma once
// Frames of a capture item, grabbed on a thread of the pool's own at up to
// the frame rate it is made for. With Damage the thread sleeps until the
// picture changes (or, when the cursor is drawn, until it moves), so a still
// screen costs next to nothing, and changes coming faster than the frame rate
// are gathered into one grab. The frame-arrived handler runs on the pool's thread and takes the
// frame with TryGetNextFrame; a frame's texture belongs to the pool and is
// valid until the handler returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"
#include "lomund/platform/x11/capture_item.h"

namespace lomund::platform::x11 {

struct PoolFrame {
  std::uint32_t content_width = 0;   // the item's size when the frame was taken
  std::uint32_t content_height = 0;
  gfx::Texture2D* texture = nullptr;  // the pool's size; null when the sizes differ
  std::int64_t timestamp = 0;         // steady clock, 100 ns units
  // The part of the picture that may differ from the pool's previous frame
  // with a texture: all of it for the first frame and after new buffers.
  gfx::Rect changed = gfx::kWholePicture;
};

class FramePool {
 public:
  using FrameArrived = std::function<void(FramePool&)>;

  // Grabs at most `frame_rate` (> 0) frames a second on average. Throws
  // X11Error when there is no display.
  static std::unique_ptr<FramePool> CreateFreeThreaded(gfx::Device* device, std::shared_ptr<CaptureItem> item,
                                                      int buffers, std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t frame_rate);
  ~FramePool();

  void SetFrameArrived(FrameArrived handler);
  // The session's start: frames flow from now on.
  void StartCapture(bool show_cursor);
  // On the pool's thread (inside the handler): the frame that arrived.
  std::optional<PoolFrame> TryGetNextFrame();
  // Inside the handler: new buffers of another size.
  void Recreate(std::uint32_t width, std::uint32_t height);
  // Ends the thread; the handler is not called afterwards. Must not be called
  // from the handler.
  void Close();

 private:
  FramePool(gfx::Device* device, std::shared_ptr<CaptureItem> item, int buffers, std::uint32_t width,
            std::uint32_t height, std::uint32_t frame_rate);
  void Run();
  void DrainEvents();
  // When the next grab may come.
  std::chrono::steady_clock::time_point GrabTime() const;
  // Whether a picture keeps changing and Damage is to be cleared near the
  // next frame's time, so that the first change from then on is reported.
  bool ListensNearFramesTime() const;
  void ListenForNextChange(std::chrono::steady_clock::time_point now);
  int MillisecondsToWait() const;
  // Collects the cursor read asked for, if any; true when the cursor moved
  // or changed.
  bool CursorMoved(std::chrono::steady_clock::time_point now);
  void CaptureOnce();
  // The frame's changed area, the cursor's places included; counts again from
  // this frame on.
  gfx::Rect ChangedSinceLastFrame(const Rectangle& bounds, int origin_x, int origin_y);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int wake_fd_ = -1;  // written by Close
  std::thread thread_;
};

}  // namespace lomund::platform::x11
