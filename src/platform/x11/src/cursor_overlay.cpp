#include "cursor_overlay.h"

#include <xcb/xfixes.h>

#include <algorithm>

namespace lomund::platform::x11 {

CursorOverlay::CursorOverlay(Connection& connection) : connection_(connection) {
  if (!connection_.Has(&xcb_xfixes_id)) return;
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(connection_.get(), xcb_xfixes_query_version(connection_.get(), 4, 0), nullptr));
  available_ = version && version->major_version >= 1;
}

bool CursorOverlay::Refresh() {
  if (!available_) return false;
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(
      connection_.get(), xcb_xfixes_get_cursor_image(connection_.get()), nullptr));
  if (!reply) {
    const bool changed = have_cursor_;
    have_cursor_ = false;
    return changed;
  }
  const int left = reply->x - reply->xhot;
  const int top = reply->y - reply->yhot;
  const bool changed = !have_cursor_ || reply->cursor_serial != serial_ || left != left_ || top != top_;
  if (changed) {
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    const bool complete = count >= static_cast<int>(reply->width) * reply->height;
    pixels_.assign(image, image + (complete ? count : 0));
    width_ = complete ? reply->width : 0;
    height_ = complete ? reply->height : 0;
    left_ = left;
    top_ = top;
    serial_ = reply->cursor_serial;
    have_cursor_ = true;
  }
  return changed;
}

void CursorOverlay::Draw(gfx::Texture2D& picture, int origin_x, int origin_y) const {
  if (!have_cursor_) return;
  const int picture_width = static_cast<int>(picture.width());
  const int picture_height = static_cast<int>(picture.height());
  const int x0 = left_ - origin_x;
  const int y0 = top_ - origin_y;
  for (int row = std::max(0, -y0); row < height_ && y0 + row < picture_height; ++row) {
    std::uint8_t* out = picture.bytes().data() + static_cast<std::size_t>(y0 + row) * picture.pitch();
    for (int column = std::max(0, -x0); column < width_ && x0 + column < picture_width; ++column) {
      const std::uint32_t argb = pixels_[static_cast<std::size_t>(row) * width_ + column];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = out + static_cast<std::size_t>(x0 + column) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t source = (argb >> (8 * channel)) & 0xFF;  // premultiplied B, G, R
        pixel[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + pixel[channel] * (255 - alpha) / 255));
      }
    }
  }
}

}  // namespace lomund::platform::x11
