// The window listing when a window manager publishes its lists: a stand-in
// window manager sets the root's EWMH properties. Changes the whole display,
// so it runs alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helper_process.h"
#include "lomund/capture/capturable.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::capture {
namespace {

using test::HelperProcess;

// Sets the root properties a window manager keeps, and removes them after.
class FakeWindowManager {
 public:
  // Uses its own display connection for every property change.
  FakeWindowManager() = default;
  // Deletes both properties so later tests see a display without a window manager's lists; the
  // round trip makes the deletion land first.
  ~FakeWindowManager() {
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CURRENT_DESKTOP"}) {
      xcb_delete_property(x_.get(), x_.root(), x_.Atom(name));
    }
    Sync();
  }
  // Writes 32-bit window ids with the bottom window first, the order the stacking list keeps.
  void Stacking(const std::vector<std::uint32_t>& bottom_to_top) {
    xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, x_.root(), x_.Atom("_NET_CLIENT_LIST_STACKING"),
                        XCB_ATOM_WINDOW, 32, static_cast<std::uint32_t>(bottom_to_top.size()), bottom_to_top.data());
    Sync();
  }
  void CurrentDesktop(std::uint32_t desktop) {
    xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, x_.root(), x_.Atom("_NET_CURRENT_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &desktop);
    Sync();
  }

 private:
  // Round trip so each change has reached the server before the next listing.
  void Sync() { std::free(xcb_get_input_focus_reply(x_.get(), xcb_get_input_focus(x_.get()), nullptr)); }
  platform::x11::Connection x_;
};

std::vector<std::uint32_t> Ids(const std::vector<CapturableWindow>& windows) {
  std::vector<std::uint32_t> ids;
  for (const CapturableWindow& w : windows) ids.push_back(WindowId(w.handle));
  return ids;
}

TEST(WindowManagerList, FollowsTheStackingListFrontToBack) {
  HelperProcess a = HelperProcess::Helper({"--title", "lomund wm a"});
  HelperProcess b = HelperProcess::Helper({"--title", "lomund wm b"});
  // unmanaged is left out of the stacking list and must not be offered: while the list exists,
  // only its windows are.
  HelperProcess unmanaged = HelperProcess::Helper({"--title", "lomund wm unmanaged"});
  FakeWindowManager wm;
  wm.Stacking({b.window(), a.window()});  // a on top
  // The listing reverses the stacking list, putting the top window first.
  EXPECT_EQ(Ids(EnumerateWindows()), (std::vector<std::uint32_t>{a.window(), b.window()}));
  wm.Stacking({a.window(), b.window()});
  EXPECT_EQ(Ids(EnumerateWindows()), (std::vector<std::uint32_t>{b.window(), a.window()}));
}

TEST(WindowManagerList, OnlyTheCurrentDesktopsWindows) {
  HelperProcess here = HelperProcess::Helper({"--title", "lomund wm here", "--desktop", "2"});
  HelperProcess away = HelperProcess::Helper({"--title", "lomund wm away", "--desktop", "0"});
  HelperProcess sticky = HelperProcess::Helper({"--title", "lomund wm sticky", "--desktop", "4294967295"});
  HelperProcess unknown = HelperProcess::Helper({"--title", "lomund wm unknown"});
  FakeWindowManager wm;
  wm.Stacking({here.window(), away.window(), sticky.window(), unknown.window()});
  wm.CurrentDesktop(2);
  // With desktop 2 current, away on desktop 0 drops out, while the sticky window and the one with
  // no desktop stay, front to back.
  EXPECT_EQ(Ids(EnumerateWindows()), (std::vector<std::uint32_t>{unknown.window(), sticky.window(), here.window()}));
}

}  // namespace
}  // namespace lomund::capture
