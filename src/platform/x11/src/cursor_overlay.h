#pragma once
// The mouse cursor (XFixes), drawn over a grabbed picture.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

class CursorOverlay {
 public:
  explicit CursorOverlay(Connection& connection);

  bool available() const noexcept { return available_; }
  // Reads the cursor; true when its picture or position changed since the
  // last read.
  bool Refresh();
  // Blends the cursor (premultiplied ARGB) onto a picture whose top-left
  // corner is at `origin_x`, `origin_y` on the root window.
  void Draw(gfx::Texture2D& picture, int origin_x, int origin_y) const;
  // Where Draw puts the cursor on such a picture (not cut to its size).
  gfx::Rect Area(int origin_x, int origin_y) const {
    if (!have_cursor_ || width_ == 0 || height_ == 0) return {};
    const auto at = [](int position) { return static_cast<std::uint32_t>(std::max(position, 0)); };
    return {at(left_ - origin_x), at(top_ - origin_y), at(left_ - origin_x + width_), at(top_ - origin_y + height_)};
  }

 private:
  Connection& connection_;
  bool available_ = false;
  bool have_cursor_ = false;
  std::uint32_t serial_ = 0;
  int left_ = 0;  // the picture's top-left corner on the root window
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

}  // namespace lomund::platform::x11
