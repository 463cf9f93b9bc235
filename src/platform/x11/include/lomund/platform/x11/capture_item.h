#pragma once
// A window or monitor being captured: its current size and the one "closed"
// signal, watched by a thread of its own for as long as the item lives (a
// monitor's place and size are read again every 200 ms).

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

struct Rectangle {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

class CaptureItem {
 public:
  // Throws X11Error when the window or monitor does not exist. A window is
  // redirected off-screen (automatically) so its contents can be read while
  // it is covered.
  static std::shared_ptr<CaptureItem> ForWindow(xcb_window_t window);
  static std::shared_ptr<CaptureItem> ForMonitor(xcb_atom_t monitor);
  ~CaptureItem();
  CaptureItem(const CaptureItem&) = delete;
  CaptureItem& operator=(const CaptureItem&) = delete;

  bool is_window() const noexcept { return window_ != XCB_WINDOW_NONE; }
  xcb_window_t window() const noexcept { return window_; }

  // The current size; zero when the item is gone or cannot be read.
  Rectangle Bounds();

  // The handler runs once, on the item's thread, when the target goes.
  // Setting an empty handler waits for a running call to end.
  void SetClosedHandler(std::function<void()> handler);
  bool closed() const noexcept { return closed_.load(); }
  // Called by a reader that found the target gone.
  void MarkClosed();

 private:
  CaptureItem(xcb_window_t window, xcb_atom_t monitor);
  void Watch();
  bool MonitorPresent();

  Connection connection_;
  xcb_window_t window_;
  xcb_atom_t monitor_;
  std::mutex mutex_;  // guards handler_ and monitor_bounds_
  std::function<void()> handler_;
  Rectangle monitor_bounds_;
  std::atomic<bool> closed_{false};
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace lomund::platform::x11
