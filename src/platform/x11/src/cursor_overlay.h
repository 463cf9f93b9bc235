#pragma once
// The mouse cursor, drawn over a grabbed picture. Its picture (XFixes) is
// fetched only when the server says the cursor shown changed; its place is
// read with a small pointer query. A read is sent and collected apart, so
// that it can share a round trip with other requests.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

class CursorOverlay {
 public:
  explicit CursorOverlay(Connection& connection);
  ~CursorOverlay();
  CursorOverlay(const CursorOverlay&) = delete;
  CursorOverlay& operator=(const CursorOverlay&) = delete;

  bool available() const noexcept { return available_; }
  // Asks the server to tell when the cursor shown changes.
  void Follow();
  // Takes an event of the connection; true when it tells of a new cursor
  // picture, which the next read fetches.
  bool Notice(const xcb_generic_event_t& event);
  // Sends a read: the pointer, and the picture when it changed. Nothing when
  // a read is outstanding.
  void Ask();
  // Collects the read asked for; true when the cursor's picture or place
  // changed since the last read. False when nothing was asked.
  bool Collect();
  // Blends the cursor (premultiplied ARGB) onto a picture whose top-left
  // corner is at `origin_x`, `origin_y` on the root window.
  void Draw(gfx::Texture2D& picture, int origin_x, int origin_y) const;
  // The picture held: another picture has another serial.
  std::uint32_t picture_serial() const noexcept { return serial_; }
  // Where Draw puts the cursor on such a picture (not cut to its size).
  gfx::Rect Area(int origin_x, int origin_y) const {
    if (!have_picture_ || !have_pointer_ || width_ == 0 || height_ == 0) return {};
    const int left = pointer_x_ - hot_x_ - origin_x;
    const int top = pointer_y_ - hot_y_ - origin_y;
    const auto at = [](int position) { return static_cast<std::uint32_t>(std::max(position, 0)); };
    return {at(left), at(top), at(left + width_), at(top + height_)};
  }

 private:
  // Takes a fetched picture; true when it is another one. A picture that
  // could not be fetched is asked for again with the next read.
  bool TakePicture(const xcb_xfixes_get_cursor_image_reply_t* reply);

  Connection& connection_;
  bool available_ = false;
  std::uint8_t notify_event_ = 0;  // XFixes' cursor notify event code
  bool picture_stale_ = true;
  std::optional<xcb_query_pointer_cookie_t> pointer_asked_;
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> picture_asked_;
  bool have_picture_ = false;
  bool have_pointer_ = false;
  std::uint32_t serial_ = 0;  // of the picture held
  int pointer_x_ = 0;         // on the root window
  int pointer_y_ = 0;
  int hot_x_ = 0;  // the hotspot within the picture
  int hot_y_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

}  // namespace lomund::platform::x11
