#pragma once
// The picture of a redirected window (Composite), read through one pixmap
// name for as long as the window keeps its size and stays shown: a pixmap
// named before a resize, an unmap or a map keeps the picture of that time.
// The structure events of the window and of the windows it lies in say when
// a new name is needed, and when the window may have moved on the root
// window. Feed it the connection's events with Notice.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

#include "lomund/platform/x11/capture_item.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

class WindowPixmap {
 public:
  WindowPixmap(Connection& connection, xcb_window_t window);
  ~WindowPixmap();
  WindowPixmap(const WindowPixmap&) = delete;
  WindowPixmap& operator=(const WindowPixmap&) = delete;

  void Notice(const xcb_generic_event_t& event);
  // Names a pixmap unless one is kept (one round trip). Returns 0, or the X
  // error of naming: XCB_MATCH for a window not shown, XCB_WINDOW for one gone.
  int Prepare();
  // The kept pixmap; none before Prepare succeeds.
  xcb_pixmap_t pixmap() const noexcept { return pixmap_; }
  // The pixmap's part to read: the window's size when it was named.
  Rectangle Bounds() const;
  // Forgets the pixmap, so that the next Prepare names another.
  void Drop();

  // Asks where the window's top-left corner lies on the root window, when
  // it may have moved since last asked; CollectOrigin reads the answer.
  void AskOrigin();
  void CollectOrigin();
  int origin_x() const noexcept { return origin_x_; }
  int origin_y() const noexcept { return origin_y_; }

 private:
  // Hears of the structure of the windows the window lies in, up to the
  // root: their moves, and their unmaps, which hide it.
  void WatchAncestors();

  Connection& connection_;
  xcb_window_t window_;
  bool ancestors_watched_ = false;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  std::uint16_t width_ = 0;  // of the window when the pixmap was named
  std::uint16_t height_ = 0;
  std::uint16_t border_ = 0;
  bool moved_ = true;
  std::optional<xcb_translate_coordinates_cookie_t> origin_asked_;
  int origin_x_ = 0;
  int origin_y_ = 0;
};

}  // namespace lomund::platform::x11
