// Monitor listing: RandR monitors made with xrandr, the primary rule, and the
// EDID name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/platform/x11/monitors.h"
#include "lomund/test/process.h"
#include "listing_facts.h"

namespace lomund::capture {
namespace {

using platform::x11::MonitorFacts;

// Runs xrandr with the given arguments and fails on a non-zero exit, printing xrandr's stderr;
// being an ASSERT in a void helper, the failure returns only from this function, and the calling
// test goes on.
void Xrandr(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::ProcessResult result = test::RunProcess(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// Monitors added for one test and removed after it.
class AddedMonitors {
 public:
  // Removes every monitor this object added; the exit codes are ignored, so a removal that fails
  // does not fail the test.
  ~AddedMonitors() {
    for (const std::string& name : names_) test::RunProcess({"/usr/bin/xrandr", "--delmonitor", name});
  }
  // A leading "*" makes the monitor primary.
  void Add(const std::string& name, const std::string& geometry) {
    // Only the bare name is kept, because --delmonitor takes the name without the star;
    // --setmonitor still gets the starred form.
    names_.push_back(name.starts_with('*') ? name.substr(1) : name);
    // Geometry is width/mm x height/mm + x + y, and "none" ties the monitor to no output.
    Xrandr({"--setmonitor", name, geometry, "none"});
  }

 private:
  std::vector<std::string> names_;
};

TEST(MonitorList, MonitorsMadeWithXrandrComePrimaryFirst) {
  AddedMonitors added;
  // Side by side: A at x 0, B at 640, and C at 1440 (640 + 800). B is added second but is expected
  // first because it is primary.
  added.Add("LMD-A", "640/160x480/120+0+0");
  added.Add("*LMD-B", "800/200x600/150+640+0");
  added.Add("LMD-C", "320/80x240/60+1440+0");
  const std::vector<CapturableMonitor> monitors = EnumerateMonitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].device, "LMD-B");
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].width, 800u);
  EXPECT_EQ(monitors[0].height, 600u);
  // A also sits at the origin, yet exactly one monitor is primary: the marked one wins over the
  // one at 0,0.
  EXPECT_EQ(std::count_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; }), 1);
  for (const std::string device : {"LMD-A", "LMD-C"}) {
    auto it = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.device == device; });
    ASSERT_NE(it, monitors.end()) << device;
    EXPECT_EQ(it->name, device) << "no EDID: the device name stands in";
    EXPECT_NE(it->handle, nullptr);
  }
}

TEST(MonitorList, CaptureOfARemovedMonitorEnds) {
  Xrandr({"--setmonitor", "LMD-GONE", "320/80x200/50+100+100", "none"});
  const auto monitors = EnumerateMonitors();
  auto it = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.device == "LMD-GONE"; });
  ASSERT_NE(it, monitors.end());
  auto device = platform::gfx::CreateGraphicsDevice();
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::Monitor;
  target.monitor = it->handle;
  auto capturer = CreateWgcCapturer(device.get(), target);
  // The capturer's size comes from the monitor's geometry, 320x200, before any frame arrives.
  EXPECT_EQ(capturer->width(), 320u);
  EXPECT_EQ(capturer->height(), 200u);
  EXPECT_TRUE(capturer->alive());
  Xrandr({"--delmonitor", "LMD-GONE"});
  // Polls every 10 ms for up to 20 s for the capturer to notice the removal and stop being alive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capturer->alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(capturer->alive());
}

// Runs against the Xvfb screen of 1920x1080, the one at the origin, which the origin rule makes
// primary.
TEST(MonitorList, XvfbScreenAtTheOriginIsPrimary) {
  const std::vector<CapturableMonitor> monitors = EnumerateMonitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].width, 1920u);
  EXPECT_EQ(monitors[0].height, 1080u);
}

// Every monitor is 100x100 and only x varies, so the origin rule turns on x alone; y keeps
// MonitorFacts' default.
MonitorFacts Facts(std::uint32_t atom, const char* device, std::int16_t x, bool primary,
                   const char* friendly = "") {
  MonitorFacts m;
  m.name_atom = atom;
  m.device = device;
  m.friendly_name = friendly;
  m.x = x;
  m.width = 100;
  m.height = 100;
  m.primary = primary;
  return m;
}

TEST(MonitorList, OrderAndPrimaryRule) {
  struct Case {
    const char* what;
    std::vector<MonitorFacts> facts;
    std::vector<std::string> order;
    std::string primary;
  };
  // Expected order: the primary first, then the rest in input order. For example A(100), B(200),
  // C(0) with none marked gives C, A, B. With none marked and none at 0,0, the order is unchanged
  // and nothing is primary.
  const std::vector<Case> cases = {
      {"second marked primary", {Facts(1, "A", 0, false), Facts(2, "B", 100, true), Facts(3, "C", 200, false)},
       {"B", "A", "C"}, "B"},
      {"none marked: the one at 0,0", {Facts(1, "A", 100, false), Facts(2, "B", 200, false), Facts(3, "C", 0, false)},
       {"C", "A", "B"}, "C"},
      {"none marked and none at 0,0", {Facts(1, "A", 100, false), Facts(2, "B", 200, false)}, {"A", "B"}, ""},
      {"marked wins over 0,0", {Facts(1, "A", 0, false), Facts(2, "B", 100, true)}, {"B", "A"}, "B"},
      {"empty", {}, {}, ""},
  };
  for (const Case& c : cases) {
    const std::vector<CapturableMonitor> monitors = MonitorsFromFacts(c.facts);
    std::vector<std::string> order;
    std::string primary;
    for (const CapturableMonitor& m : monitors) {
      order.push_back(m.device);
      // Concatenating the names lets two primaries show up as a mismatch, such as "AB".
      if (m.primary) primary += m.device;
    }
    EXPECT_EQ(order, c.order) << c.what;
    EXPECT_EQ(primary, c.primary) << c.what;
  }
}

TEST(MonitorList, FriendlyNameFromEdidElseDevice) {
  // HDMI-1 has an empty friendly name, so its device name must stand in.
  const auto monitors = MonitorsFromFacts({Facts(1, "DP-1", 0, true, "DELL U2720Q"), Facts(2, "HDMI-1", 10, false)});
  EXPECT_EQ(monitors[0].name, "DELL U2720Q");
  EXPECT_EQ(monitors[0].device, "DP-1");
  EXPECT_EQ(monitors[1].name, "HDMI-1");
}

TEST(MonitorList, EdidDisplayName) {
  // A 128-byte base block with 18-byte descriptors from byte 54, so the third starts at 90. Byte 3
  // holds the tag, and the text starts at byte 5.
  std::vector<std::uint8_t> edid(128, 0);
  // Third descriptor: a display name, line-feed terminated and space padded.
  const std::string text = "  LMD 27\n   ";
  edid[90 + 3] = 0xFC;
  std::copy(text.begin(), text.end(), edid.begin() + 90 + 5);
  EXPECT_EQ(platform::x11::EdidMonitorName(edid), "LMD 27");
  edid[90 + 3] = 0xFF;  // a serial number, not a name
  EXPECT_EQ(platform::x11::EdidMonitorName(edid), "");
  // A block too short to hold that descriptor yields no name.
  EXPECT_EQ(platform::x11::EdidMonitorName(std::vector<std::uint8_t>(20, 0)), "");
}

}  // namespace
}  // namespace lomund::capture
