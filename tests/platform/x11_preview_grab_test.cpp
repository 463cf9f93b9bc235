// Thumbnail grabs on the run's Xvfb: through shared memory and through
// GetImage they read the same picture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lomund/platform/x11/connection.h"
#include "lomund/platform/x11/monitors.h"
#include "lomund/platform/x11/preview_grab.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/wait.h"

namespace lomund::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Pixels come in BGRX byte order, so the helper's 3366cc reads as blue cc, green 66, red 33.
constexpr std::uint8_t kBlue = 0xcc, kGreen = 0x66, kRed = 0x33;  // the helper's colour 3366cc
// Where the helper window is placed and its size; the screen must be wider than 1500 + 160 = 1660
// for the screen checks to index inside it.
constexpr int kLeft = 1500, kTop = 820, kWidth = 160, kHeight = 120;

// Owns the pixels, so grabs can be kept and compared after the grabber moves on.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgrx;

  // Blue, green, red at (x, y).
  std::vector<std::uint8_t> At(std::uint32_t x, std::uint32_t y) const {
    // Four bytes per pixel with rows packed at width pixels. For example, (2, 1) in a 160-wide
    // picture starts at byte (160 + 2) * 4 = 648.
    const std::uint8_t* p = bgrx.data() + (std::size_t{y} * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

// A copy, since the grabber's pixels live only until its next grab.
std::optional<Picture> Copy(const std::optional<PreviewPixels>& pixels) {
  if (!pixels) return std::nullopt;
  // Assumes tightly packed rows, as At does.
  const std::size_t size = std::size_t{pixels->width} * pixels->height * 4;
  return Picture{pixels->width, pixels->height, std::vector<std::uint8_t>(pixels->bgrx, pixels->bgrx + size)};
}

// Two grabbers on one connection: shared_ uses its default transfer, and plain_ is built with
// false, which the first test expects to mean GetImage.
class PreviewGrabTest : public testing::Test {
 protected:
  xcb_atom_t FirstMonitor() {
    const auto monitors = ListMonitors(connection_);
    // Gives XCB_ATOM_NONE when no monitor is listed, a value the grabbers must refuse.
    return monitors && !monitors->empty() ? monitors->front().name_atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  Connection connection_;
  PreviewGrabber shared_{connection_};
  PreviewGrabber plain_{connection_, false};
};

TEST_F(PreviewGrabTest, SharedMemoryAndGetImageReadTheSamePicture) {
  // Asserting the transfers first means a server without shared memory fails here instead of
  // comparing one method with itself.
  ASSERT_EQ(shared_.transfer(), PreviewGrabber::Transfer::SharedMemory);
  ASSERT_EQ(plain_.transfer(), PreviewGrabber::Transfer::GetImage);
  test::HelperProcess helper = test::HelperProcess::Helper(
      {"--title", "Preview grab", "--color", "3366cc", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
       "--at", std::to_string(kLeft) + "," + std::to_string(kTop)});
  const std::vector<std::uint8_t> colour = {kBlue, kGreen, kRed};
  std::optional<Picture> window;
  // The helper maps and paints on its own schedule, so the test polls for up to 5 s until the
  // window's centre shows the colour.
  ASSERT_TRUE(test::WaitUntil([&] {
    window = Copy(shared_.GrabWindow(helper.window()));
    return window && window->At(kWidth / 2, kHeight / 2) == colour;
  }, 5s));

  // A small window, then the whole screen (a larger segment), then the window
  // again out of that segment.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::optional<Picture> shared_window = Copy(shared_.GrabWindow(helper.window()));
    const std::optional<Picture> plain_window = Copy(plain_.GrabWindow(helper.window()));
    ASSERT_TRUE(shared_window && plain_window);
    EXPECT_EQ(shared_window->width, std::uint32_t{kWidth});
    EXPECT_EQ(shared_window->height, std::uint32_t{kHeight});
    // The whole pixel buffers must match byte for byte, not just the sampled points.
    EXPECT_EQ(shared_window->bgrx, plain_window->bgrx);
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {kWidth - 1, kHeight - 1}, {40, 90}}) {
      EXPECT_EQ(shared_window->At(x, y), colour) << x << "," << y;
    }

    const std::optional<Picture> shared_screen = Copy(shared_.GrabMonitor(FirstMonitor()));
    const std::optional<Picture> plain_screen = Copy(plain_.GrabMonitor(FirstMonitor()));
    ASSERT_TRUE(shared_screen && plain_screen);
    EXPECT_EQ(shared_screen->width, plain_screen->width);
    EXPECT_EQ(shared_screen->height, plain_screen->height);
    // Guarantees that the window lies inside the screen, so the At reads below stay in range.
    EXPECT_GT(shared_screen->width, std::uint32_t{kLeft + kWidth});
    for (const Picture* screen : {&*shared_screen, &*plain_screen}) {
      EXPECT_EQ(screen->At(kLeft + 1, kTop + 1), colour);
      EXPECT_EQ(screen->At(kLeft + kWidth - 2, kTop + kHeight - 2), colour);
    }
  }
}

TEST_F(PreviewGrabTest, WhatCannotBeReadGivesNothingEitherWay) {
  test::HelperProcess helper = test::HelperProcess::Helper({"--title", "Preview grab gone", "--size", "64x64"});
  const xcb_window_t window = helper.window();
  // Stopping the helper destroys its window; the server sees this asynchronously, so the check
  // below waits for grabs to fail.
  helper.Stop();
  // Created but never mapped, so it has no readable contents.
  const xcb_window_t unmapped = xcb_generate_id(connection_.get());
  xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, unmapped, connection_.root(), 0, 0, 32, 32, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  for (PreviewGrabber* grabber : {&shared_, &plain_}) {
    EXPECT_TRUE(test::WaitUntil([&] { return !grabber->GrabWindow(window).has_value(); }, 5s));
    EXPECT_FALSE(grabber->GrabWindow(unmapped).has_value());
    EXPECT_FALSE(grabber->GrabWindow(XCB_WINDOW_NONE).has_value());
    EXPECT_FALSE(grabber->GrabMonitor(XCB_ATOM_NONE).has_value());
    // An atom interned for a name that no monitor has.
    EXPECT_FALSE(grabber->GrabMonitor(connection_.Atom("no such monitor")).has_value());
    // A failed read leaves the grabber working.
    EXPECT_TRUE(grabber->GrabMonitor(FirstMonitor()).has_value());
  }
  // Removes the window this test created on the shared connection.
  xcb_destroy_window(connection_.get(), unmapped);
}

}  // namespace
}  // namespace lomund::platform::x11
