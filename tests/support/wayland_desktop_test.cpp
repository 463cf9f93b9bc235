// The test desktop itself: a screen cast through its real portal delivers
// pictures of the output that change as the client animates.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lomund/test/process.h"
#include "lomund/test/wayland_desktop.h"

namespace lomund::test {
namespace {

using WaylandDesktopPortalTest = WaylandDesktopTest;

// Returns each line that starts with start, with that prefix cut off: "stream size=1280x720" with
// "stream " gives "size=1280x720". rfind at position 0 checks only the start of the line.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(start, 0) == 0) lines.push_back(line.substr(start.size()));
  }
  return lines;
}

TEST_F(WaylandDesktopPortalTest, ScreenCastDeliversChangingPicturesOfTheOutput) {
  constexpr int kFrames = 6;
  ProcessOptions options;
  options.env = desktop().ChildEnvironment();
  options.timeout = std::chrono::seconds(90);
  const ProcessResult cast = RunProcess(
      {"/usr/bin/python3", LOMUND_TEST_SOURCE_DIR "/tests/support/wayland/portal_screencast.py", std::to_string(kFrames)},
      options);
  ASSERT_EQ(cast.exit_code, 0) << cast.out << cast.err;

  const auto streams = LinesStartingWith(cast.out, "stream ");
  // Exactly one stream line is expected, and it must report the 1280x720 size.
  ASSERT_EQ(streams.size(), 1u) << cast.out;
  EXPECT_NE(streams[0].find("size=1280x720"), std::string::npos) << streams[0];
  const auto frames = LinesStartingWith(cast.out, "frame 1280x720 ");
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames)) << cast.out;
  const std::set<std::string> distinct(frames.begin(), frames.end());
  // At least 3 different frame lines among the 6 show the pictures change over time, whereas
  // identical lines would mean a still picture.
  EXPECT_GE(distinct.size(), 3u) << "the pictures do not follow the animating client:\n" << cast.out;
}

TEST_F(WaylandDesktopPortalTest, OutputIsTheChosenSize) {
  // -r prints swaymsg's raw JSON reply, which the checks below search as plain text.
  const ProcessResult outputs = desktop().SwayMsg({"-t", "get_outputs", "-r"});
  ASSERT_EQ(outputs.exit_code, 0) << outputs.err;
  EXPECT_NE(outputs.out.find("\"name\": \"HEADLESS-1\""), std::string::npos) << outputs.out;
  EXPECT_NE(outputs.out.find("\"width\": 1280"), std::string::npos) << outputs.out;
  EXPECT_NE(outputs.out.find("\"height\": 720"), std::string::npos) << outputs.out;
}

}  // namespace
}  // namespace lomund::test
