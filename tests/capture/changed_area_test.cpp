// A capturer's frames say which part of the picture changed since the frame
// before: the first frame all of it, then only what the window drew (here a
// frame counter along its top), as X Damage reported it.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "helper_process.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/test/counter_pattern.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using platform::gfx::Rect;
using test::HelperProcess;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::string Text(const Rect& rect) {
  return std::to_string(rect.left) + "," + std::to_string(rect.top) + " to " + std::to_string(rect.right) + "," +
         std::to_string(rect.bottom);
}

TEST(ChangedArea, FramesOfAWindowDrawingIntoPartOfItselfSayOnlyThatPartChanged) {
  HelperProcess helper = HelperProcess::Helper(
      {"--title", "lomund changed area", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
       "--counter", "10"});
  const platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::Window;
  target.window = WindowHandle(helper.window());
  auto capturer = CreateWgcCapturer(device.get(), target, 30);
  std::mutex mutex;
  std::vector<Rect> changes;
  capturer->Start([&](const CapturedFrame& frame) {
    std::lock_guard lock(mutex);
    changes.push_back(frame.changed);
  });
  // Eight counter values drawn after the capture started.
  for (int drawn = 0; drawn < 9;) {
    if (helper.ReadLine(20s).rfind("frame ", 0) == 0) ++drawn;
  }
  capturer->Stop();

  std::lock_guard lock(mutex);
  ASSERT_GE(changes.size(), 4u) << "frames while the counter was drawn";
  const Rect whole = platform::gfx::ClippedTo(changes.front(), kWidth, kHeight);
  EXPECT_EQ(whole, (Rect{0, 0, kWidth, kHeight})) << "the first frame is all new: " << Text(changes.front());
  const auto counter = static_cast<std::uint32_t>(test::CounterHeight(kWidth));
  for (std::size_t i = 1; i < changes.size(); ++i) {
    const Rect& changed = changes[i];
    EXPECT_FALSE(changed.empty()) << "frame " << i << " is grabbed for a change";
    EXPECT_LE(changed.bottom, counter) << "frame " << i << " changed " << Text(changed);
    EXPECT_LE(changed.right, std::uint32_t{kWidth}) << "frame " << i << " changed " << Text(changed);
  }
}

}  // namespace
}  // namespace lomund::capture
