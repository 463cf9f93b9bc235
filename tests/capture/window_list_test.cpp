// The window listing against real windows of the helper program on Xvfb.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "helper_process.h"
#include "lomund/capture/capturable.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::capture {
namespace {

using test::HelperProcess;

// Returns the entry whose handle has the given X id, or null; the pointer is valid only while
// windows lives and is unchanged.
const CapturableWindow* Find(const std::vector<CapturableWindow>& windows, std::uint32_t id) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return WindowId(w.handle) == id; });
  return it == windows.end() ? nullptr : &*it;
}

// One helper window's options and whether the listing should offer it.
struct FilterCase {
  const char* what;
  std::vector<std::string> options;
  bool listed;
};

TEST(WindowList, ListsOnlyWindowsWorthOffering) {
  const std::string title = "lomund filter " + std::to_string(getpid());
  // The size cases mark the boundary: 32 pixels each way is enough, 31 in either direction is not.
  // 4294967295 is the all-ones desktop number of the every-desktop case.
  const std::vector<FilterCase> cases = {
      {"plain", {"--title", title + " plain"}, true},
      {"dialog", {"--title", title + " dialog", "--type", "dialog"}, true},
      {"32x32 is big enough", {"--title", title + " small", "--size", "32x32"}, true},
      {"on the current desktop", {"--title", title + " desk0", "--desktop", "0"}, true},
      {"on every desktop", {"--title", title + " sticky", "--desktop", "4294967295"}, true},
      {"minimised", {"--title", title + " min", "--minimised"}, false},
      {"tool window", {"--title", title + " tool", "--type", "tool"}, false},
      {"skip taskbar", {"--title", title + " skip", "--skip-taskbar"}, false},
      {"override-redirect", {"--title", title + " popup", "--override-redirect"}, false},
      {"untitled", {}, false},
      {"31x200", {"--title", title + " narrow", "--size", "31x200"}, false},
      {"200x31", {"--title", title + " flat", "--size", "200x31"}, false},
      {"on another desktop", {"--title", title + " desk1", "--desktop", "1"}, false},
  };
  std::vector<HelperProcess> helpers;
  // helpers[i] belongs to cases[i]; the checks below pair them by index.
  for (const FilterCase& c : cases) helpers.push_back(HelperProcess::Helper(c.options));

  // A window of this process is never offered.
  platform::x11::Connection own;
  // A mapped, titled 300x300 window owned by this process, which would pass every other filter.
  const xcb_window_t own_window = xcb_generate_id(own.get());
  const std::uint32_t background = 0;
  xcb_create_window(own.get(), XCB_COPY_FROM_PARENT, own_window, own.root(), 0, 0, 300, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, own.screen()->root_visual, XCB_CW_BACK_PIXEL, &background);
  const std::string own_title = title + " own";
  xcb_change_property(own.get(), XCB_PROP_MODE_REPLACE, own_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(own_title.size()), own_title.data());
  xcb_map_window(own.get(), own_window);
  // Round trip, so the window is mapped on the server before the listing is taken.
  std::free(xcb_get_input_focus_reply(own.get(), xcb_get_input_focus(own.get()), nullptr));

  const std::vector<CapturableWindow> windows = EnumerateWindows();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each listed helper must carry the helper's process name and pid and a width of at least 32.
    const CapturableWindow* entry = Find(windows, helpers[i].window());
    EXPECT_EQ(entry != nullptr, cases[i].listed) << cases[i].what;
    if (entry != nullptr) {
      EXPECT_EQ(entry->process, "x_window_helper") << cases[i].what;
      EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(helpers[i].pid())) << cases[i].what;
      EXPECT_GE(entry->width, 32u);
    }
  }
  EXPECT_EQ(Find(windows, own_window), nullptr) << "the test's own window";
  const CapturableWindow* plain = Find(windows, helpers[0].window());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->title, title + " plain");
  // The test expects 200x150 for a helper started without --size.
  EXPECT_EQ(plain->width, 200u);
  EXPECT_EQ(plain->height, 150u);
}

TEST(WindowList, ListsFrontToBack) {
  HelperProcess back = HelperProcess::Helper({"--title", "lomund order back"});
  // Started second, front is expected above back, so it must come earlier in the listing.
  HelperProcess front = HelperProcess::Helper({"--title", "lomund order front"});
  const std::vector<CapturableWindow> windows = EnumerateWindows();
  const auto position = [&](std::uint32_t id) {
    // Index of the window in the listing; an absent window gets the listing's size.
    return std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return WindowId(w.handle) == id; }) -
           windows.begin();
  };
  EXPECT_LT(position(front.window()), position(back.window()));
}

TEST(WindowList, FindsByTitleIgnoringCase) {
  const std::string title = "Lomund FIND Me " + std::to_string(getpid());
  HelperProcess helper = HelperProcess::Helper({"--title", title});
  // A lower-case query finds the mixed-case title; an empty or unmatched title gives null.
  EXPECT_EQ(WindowId(FindWindowByTitle("lomund find me " + std::to_string(getpid()))), helper.window());
  EXPECT_EQ(FindWindowByTitle(""), nullptr);
  EXPECT_EQ(FindWindowByTitle("no window has this title " + std::to_string(getpid())), nullptr);
}

TEST(WindowList, ProcessNameOfAGoneProcessIsEmpty) {
  // The child exits at once and waitpid reaps it, so its pid names no process. Pid 0 also gives an
  // empty name, while this process reports its executable's name.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ProcessImageName(static_cast<std::uint32_t>(child)), "");
  EXPECT_EQ(ProcessImageName(0), "");
  EXPECT_EQ(ProcessImageName(static_cast<std::uint32_t>(getpid())), "capture_window_list_test");
}

}  // namespace
}  // namespace lomund::capture
