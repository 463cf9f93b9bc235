/*
 * Keeps a copy of the X cursor's image and position, and blends it onto grabbed pictures. Follow
 * asks XFixes to report cursor changes on the root window. Notice marks the image stale when a
 * report names another serial. Ask sends a pointer query, plus an image request when the image is
 * stale, without waiting. Collect later reads both replies, storing the image through TakePicture,
 * and tells whether the drawn cursor would differ. Draw and Area then work from the stored image,
 * hotspot and position.
 */
#include "cursor_overlay.h"

#include <algorithm>
#include <utility>

namespace lomund::platform::x11 {

CursorOverlay::CursorOverlay(Connection& connection) : connection_(connection) {
  // Without XFixes, available_ stays false and every other method returns early.
  if (!connection_.Has(&xcb_xfixes_id)) return;
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(connection_.get(), xcb_xfixes_query_version(connection_.get(), 4, 0), nullptr));
  // XFixes must be told the version the client speaks before use; only a server reply with major
  // version 1 or more enables the overlay.
  available_ = version && version->major_version >= 1;
  notify_event_ = xcb_get_extension_data(connection_.get(), &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
}

CursorOverlay::~CursorOverlay() {
  // A cookie never read leaves its reply queued in xcb; discarding it lets xcb drop that reply.
  if (pointer_asked_) xcb_discard_reply(connection_.get(), pointer_asked_->sequence);
  if (picture_asked_) xcb_discard_reply(connection_.get(), picture_asked_->sequence);
}

void CursorOverlay::Follow() {
  if (!available_) return;
  xcb_xfixes_select_cursor_input(connection_.get(), connection_.root(),
                                 XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
}

bool CursorOverlay::Notice(const xcb_generic_event_t& event) {
  // The mask removes the bit X sets on events sent by SendEvent, so those match the same code.
  if (!available_ || (event.response_type & 0x7F) != notify_event_) return false;
  const auto& notify = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t&>(event);
  // Before any image is held, every notify marks it stale.
  if (have_picture_ && notify.cursor_serial == serial_) return false;
  picture_stale_ = true;
  return true;
}

void CursorOverlay::Ask() {
  // Only one read is outstanding at a time, so staleness noticed before Collect waits for the next
  // Ask.
  if (!available_ || pointer_asked_) return;
  xcb_connection_t* c = connection_.get();
  pointer_asked_ = xcb_query_pointer(c, connection_.root());
  if (picture_stale_) {
    picture_asked_ = xcb_xfixes_get_cursor_image(c);
    picture_stale_ = false;
  }
}

bool CursorOverlay::Collect() {
  if (!pointer_asked_) return false;
  xcb_connection_t* c = connection_.get();
  Reply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c, *std::exchange(pointer_asked_, std::nullopt), nullptr));
  const bool was_drawn = have_picture_ && have_pointer_;
  bool changed = false;
  if (picture_asked_) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> picture(
        xcb_xfixes_get_cursor_image_reply(c, *std::exchange(picture_asked_, std::nullopt), nullptr));
    changed = TakePicture(picture.get());
  }
  have_pointer_ = pointer != nullptr;
  if (pointer) {
    // A picture change keeps changed true; the position only counts when the pointer reply
    // arrived.
    changed = changed || pointer->root_x != pointer_x_ || pointer->root_y != pointer_y_;
    pointer_x_ = pointer->root_x;
    pointer_y_ = pointer->root_y;
  }
  const bool drawn = have_picture_ && have_pointer_;
  // Example: drawn before, pointer reply lost, so drawn is false and the result is true; drawn
  // both times with the same image and place gives false.
  return drawn != was_drawn || (drawn && changed);
}

bool CursorOverlay::TakePicture(const xcb_xfixes_get_cursor_image_reply_t* reply) {
  if (reply == nullptr) {
    picture_stale_ = true;
    // Losing the image counts as a change only if one was held.
    return std::exchange(have_picture_, false);
  }
  if (have_picture_ && reply->cursor_serial == serial_) return false;
  const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply);
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
  // Example: a 32x32 cursor needs 1024 values; with fewer, width and height become 0, so Draw
  // draws nothing, yet the serial is stored and the image is not fetched again.
  const bool complete = count >= static_cast<int>(reply->width) * reply->height;
  pixels_.assign(image, image + (complete ? count : 0));
  width_ = complete ? reply->width : 0;
  height_ = complete ? reply->height : 0;
  hot_x_ = reply->xhot;
  hot_y_ = reply->yhot;
  serial_ = reply->cursor_serial;
  have_picture_ = true;
  return true;
}

void CursorOverlay::Draw(gfx::Texture2D& picture, int origin_x, int origin_y) const {
  if (!have_picture_ || !have_pointer_) return;
  const int picture_width = static_cast<int>(picture.width());
  const int picture_height = static_cast<int>(picture.height());
  // Example: pointer at 500,300, hotspot 4,4, origin 100,100 gives x0 396, y0 196.
  const int x0 = pointer_x_ - hot_x_ - origin_x;
  const int y0 = pointer_y_ - hot_y_ - origin_y;
  // An image hanging above the top starts at row -y0, e.g. y0 -3 starts at image row 3, output row
  // 0.
  for (int row = std::max(0, -y0); row < height_ && y0 + row < picture_height; ++row) {
    std::uint8_t* out = picture.bytes().data() + static_cast<std::size_t>(y0 + row) * picture.pitch();
    for (int column = std::max(0, -x0); column < width_ && x0 + column < picture_width; ++column) {
      const std::uint32_t argb = pixels_[static_cast<std::size_t>(row) * width_ + column];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = out + static_cast<std::size_t>(x0 + column) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t source = (argb >> (8 * channel)) & 0xFF;  // premultiplied B, G, R
        // Premultiplied over: source plus destination scaled by 255 minus alpha. Example: alpha
        // 128, source 100, destination 200 gives 100 + 99 = 199; min caps the sum at 255.
        pixel[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + pixel[channel] * (255 - alpha) / 255));
      }
    }
  }
}

}  // namespace lomund::platform::x11
