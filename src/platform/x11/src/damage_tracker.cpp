/*
 * Tracks X Damage on one drawable and turns what changed into a bounding rectangle without a round
 * trip of its own. The constructor creates the damage object and two empty server regions. Rearm
 * clears the record and adds what it held to held_. Ask clears again, merges held_ into cleared_,
 * empties held_ and sends a fetch of cleared_. Changed reads that reply and grows changed_ until
 * Forget resets it. If construction fails, damage_ stays XCB_NONE and every method except Changed
 * returns early.
 */
#include "damage_tracker.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace lomund::platform::x11 {
namespace {

// Wider than any drawable: where a record could not be read, all changed.
constexpr xcb_rectangle_t kEverywhere{0, 0, 0x7FFF, 0x7FFF};

}  // namespace

DamageTracker::DamageTracker(Connection& connection, xcb_drawable_t drawable) : connection_(connection) {
  xcb_connection_t* c = connection_.get();
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (damage == nullptr || damage->present == 0) return;
  // Damage leans on XFixes; both versions must be asked for before use.
  Reply<xcb_xfixes_query_version_reply_t> xfixes(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  Reply<xcb_damage_query_version_reply_t> version(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  // Region requests need XFixes major version 2 or later.
  if (!xfixes || !version || xfixes->major_version < 2) return;
  damage_ = xcb_generate_id(c);
  notify_event_ = damage->first_event + XCB_DAMAGE_NOTIFY;
  // At this level one notify comes when the record turns non-empty, none more until it is
  // subtracted.
  xcb_damage_create(c, damage_, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  held_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, held_, 0, nullptr);
  cleared_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, cleared_, 0, nullptr);
  // Flushed so the damage object exists on the server before events are waited for.
  xcb_flush(c);
}

void DamageTracker::SubtractInto(xcb_xfixes_region_t region) {
  xcb_connection_t* c = connection_.get();
  xcb_xfixes_set_region(c, region, 1, &kEverywhere);
  // With repair None the whole record is cleared and what it held replaces kEverywhere in region.
  xcb_damage_subtract(c, damage_, XCB_NONE, region);
}

void DamageTracker::Rearm() {
  if (!available()) return;
  SubtractInto(cleared_);
  // held_ gathers the clearings of every Rearm since the last Ask.
  xcb_xfixes_union_region(connection_.get(), held_, cleared_, held_);
  xcb_flush(connection_.get());
}

void DamageTracker::Ask() {
  if (!available()) return;
  // Reads a pending answer before asked_ is overwritten, so it is not lost.
  changed_ = Changed();  // an answer not read yet stays counted
  xcb_connection_t* c = connection_.get();
  SubtractInto(cleared_);
  xcb_xfixes_union_region(c, cleared_, held_, cleared_);
  // Emptied so the same changes are not counted again at the next Ask.
  xcb_xfixes_set_region(c, held_, 0, nullptr);
  asked_ = xcb_xfixes_fetch_region(c, cleared_);
}

gfx::Rect DamageTracker::Changed() {
  if (asked_) {
    Reply<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(connection_.get(), *std::exchange(asked_, std::nullopt), nullptr));
    // A lost reply counts as the whole picture.
    gfx::Rect area = gfx::kWholePicture;
    if (reply) {
      const xcb_rectangle_t& box = reply->extents;
      // Parts of a window's record can lie outside it (negative), cut off here.
      const auto from = [](std::int16_t at) { return static_cast<std::uint32_t>(std::max<int>(at, 0)); };
      const auto to = [](std::int16_t at, std::uint16_t size) {
        return static_cast<std::uint32_t>(std::max<int>(at + size, 0));
      };
      // Example: x -10, width 50 gives left 0, right 40.
      area = {from(box.x), from(box.y), to(box.x, box.width), to(box.y, box.height)};
      if (area.empty()) area = {};
    }
    // Answers add up until Forget.
    changed_ = gfx::Bounding(changed_, area);
  }
  return changed_;
}

}  // namespace lomund::platform::x11
