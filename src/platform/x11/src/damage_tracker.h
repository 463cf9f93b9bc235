#pragma once
// What X Damage says changed on a drawable. The server keeps a record of the
// changes, reports (once) that it is no longer empty, and is cleared to hear
// of the next change; the parts cleared are kept in XFixes regions on the
// server and read back as their bounding box with the grab they belong to,
// so that knowing the area costs no round trip of its own.

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <optional>

#include "lomund/platform/gfx/rect.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

class DamageTracker {
 public:
  // Absent without Damage and XFixes on the server.
  DamageTracker(Connection& connection, xcb_drawable_t drawable);

  bool available() const noexcept { return damage_ != XCB_NONE; }
  // The response type of the event saying the record is no longer empty.
  std::uint8_t notify_event() const noexcept { return notify_event_; }

  // Clears the server's record so that the next change is reported; what it
  // held stays counted for the next Ask.
  void Rearm();
  // Clears the record and asks for everything cleared from it since the
  // last Ask; the answer is read by Changed, after the requests sent between.
  void Ask();
  // The bounding box of every change asked for since Forget, in the
  // drawable's coordinates: all of it when an answer was lost.
  gfx::Rect Changed();
  // A picture showing every change so far went out: count from here.
  void Forget() { changed_ = {}; }

 private:
  // Clears the record into `region`, which stays all-covering if the
  // server could not do it (the drawable gone).
  void SubtractInto(xcb_xfixes_region_t region);

  Connection& connection_;
  xcb_damage_damage_t damage_ = XCB_NONE;
  std::uint8_t notify_event_ = 0;
  xcb_xfixes_region_t held_ = XCB_NONE;     // cleared by Rearm, not yet asked for
  xcb_xfixes_region_t cleared_ = XCB_NONE;  // cleared by Rearm or Ask
  std::optional<xcb_xfixes_fetch_region_cookie_t> asked_;
  gfx::Rect changed_ = gfx::kWholePicture;
};

}  // namespace lomund::platform::x11
