// How many round trips to the X server a grab costs, counted as the writev
// calls (xcb's sends) the capture thread makes from a change to the picture
// that shows it. Each step changes one thing, waits for its picture and
// counts; the middle count over the steps is the grab's own cost, since one
// of the thread's idle looks at the pointer may fall in between, or already
// be on its way when the change comes. Moves the pointer: runs alone on the
// display.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "settle.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/platform/x11/connection.h"
#include "lomund/test/writev_calls.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;

constexpr int kSteps = 12;

// The capture thread's writev count at each delivered picture.
class WritesAtPictures {
 public:
  ICapturer::FrameCallback Callback() {
    return [this](const CapturedFrame&) {
      const std::atomic<std::uint64_t>& counter = test::WritevCallsOfThisThread();
      std::lock_guard lock(mutex_);
      counter_ = &counter;
      writes_.push_back(counter.load());
      changed_.notify_all();
    };
  }
  // The capture thread's count now; nullopt before the first picture.
  std::optional<std::uint64_t> Now() {
    std::lock_guard lock(mutex_);
    if (counter_ == nullptr) return std::nullopt;
    return counter_->load();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return writes_.size();
  }
  // The count at picture `index`, once it came.
  std::optional<std::uint64_t> At(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return writes_.size() > index; })) return std::nullopt;
    return writes_[index];
  }
  // Waits until half a second passes without a picture.
  void Settle() { WaitUntilSettled([this] { return count(); }); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::atomic<std::uint64_t>* counter_ = nullptr;  // the capture thread's
  std::vector<std::uint64_t> writes_;
};

void Sync(platform::x11::Connection& x) {
  std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
}

enum class Change { kWindowRedrawn, kPointerMoved };

TEST(GrabRoundTrips, AGrabCostsOneRoundTripAndAMovedPointerOneMore) {
  struct Case {
    const char* what;
    bool window;  // else the monitor
    Change change;
    std::uint64_t round_trips;
  };
  const std::vector<Case> cases = {
      {"window redrawn", true, Change::kWindowRedrawn, 1},
      {"pointer moved over a window", true, Change::kPointerMoved, 2},
      {"monitor redrawn", false, Change::kWindowRedrawn, 1},
      {"pointer moved over the monitor", false, Change::kPointerMoved, 2},
  };
  platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  platform::x11::Connection x;
  HelperProcess helper =
      HelperProcess::Helper({"--title", "lomund round trips", "--size", "200x150", "--at", "100,100"});
  const xcb_window_t window = helper.window();
  const std::vector<CapturableMonitor> monitors = EnumerateMonitors();
  ASSERT_FALSE(monitors.empty());
  for (const Case& c : cases) {
    xcb_warp_pointer(x.get(), XCB_NONE, window, 0, 0, 0, 0, 50, 50);
    Sync(x);
    CaptureTarget target;
    target.kind = c.window ? CaptureTarget::Kind::Window : CaptureTarget::Kind::Monitor;
    if (c.window) {
      target.window = WindowHandle(window);
    } else {
      target.monitor = monitors.front().handle;
    }
    target.show_cursor = true;
    auto capturer = CreateWgcCapturer(device.get(), target);
    WritesAtPictures pictures;
    capturer->Start(pictures.Callback());
    ASSERT_TRUE(pictures.At(0).has_value()) << c.what << ": no first picture";
    std::vector<std::uint64_t> counts;
    for (int step = 0; step < kSteps; ++step) {
      pictures.Settle();
      const std::size_t before = pictures.count();
      const std::uint64_t writes_before = pictures.Now().value_or(0);
      if (c.change == Change::kWindowRedrawn) {
        const std::uint32_t color = step % 2 == 0 ? 0x204060 : 0x604020;
        xcb_change_window_attributes(x.get(), window, XCB_CW_BACK_PIXEL, &color);
        xcb_clear_area(x.get(), 0, window, 0, 0, 0, 0);
      } else {
        xcb_warp_pointer(x.get(), XCB_NONE, window, 0, 0, 0, 0, static_cast<std::int16_t>(20 + 10 * step), 60);
      }
      Sync(x);
      const std::optional<std::uint64_t> writes = pictures.At(before);
      ASSERT_TRUE(writes.has_value()) << c.what << ": no picture after step " << step;
      counts.push_back(*writes - writes_before);
    }
    capturer->Stop();
    std::cout << c.what << ": " << ::testing::PrintToString(counts) << "\n";
    std::nth_element(counts.begin(), counts.begin() + kSteps / 2, counts.end());
    EXPECT_EQ(counts[kSteps / 2], c.round_trips) << c.what;
  }
}

}  // namespace
}  // namespace lomund::capture
