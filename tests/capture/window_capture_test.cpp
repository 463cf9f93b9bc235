// The capturer against helper windows and the root window of Xvfb.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/clock.h"
#include "lomund/log.h"
#include "lomund/platform/x11/connection.h"
#include "lomund/test/temp_dir.h"
#include "lomund/utf.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;

// One delivered frame as the test records it: its size, its timestamp and the three colour bytes
// at the probe point, kept in the order the frame's memory holds them, blue first.
struct Seen {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t b, g, r;  // the pixel at the probe point
  std::int64_t timestamp;
};

// Frames a capturer delivered, with the pixel at one point of each.
class FrameLog {
 public:
  // The probe point defaults to (5,5), near the top-left corner of every window these tests
  // capture.
  explicit FrameLog(std::uint32_t probe_x = 5, std::uint32_t probe_y = 5) : x_(probe_x), y_(probe_y) {}

  ICapturer::FrameCallback Callback() {
    return [this](const CapturedFrame& frame) {
      // Rows lie pitch bytes apart and each pixel takes four bytes, so with a pitch of 832 the
      // point (5,5) starts at byte 5*832+20 = 4180. The pixel is read before the lock is taken, so
      // only the append to frames_ is serialised with readers.
      const std::uint8_t* p = frame.texture->bytes().data() + static_cast<std::size_t>(y_) * frame.texture->pitch() + x_ * 4;
      std::lock_guard lock(mutex_);
      frames_.push_back({frame.width, frame.height, p[0], p[1], p[2], frame.timestamp});
      changed_.notify_all();
    };
  }
  // Blocks until done holds for the frames so far, rechecked after each new frame; returns false
  // if the timeout passes first.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& done, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(frames_); });
  }
  // Returns a copy, so callers can inspect it while the callback keeps appending.
  std::vector<Seen> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::uint32_t x_, y_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> frames_;
};

// Log lines of this test, from a log file.
class LogFile {
 public:
  // Sends Info-level log lines to a file in a fresh temporary directory, so Count sees what is
  // logged after construction.
  LogFile() {
    SetLogLevel(LogLevel::Info);
    EXPECT_TRUE(OpenLogFile(Utf8ToWide((dir_ / "capture.log").string())));
  }
  std::string Text() const { return test::ReadFile(dir_ / "capture.log"); }
  int Count(const std::string& needle) const {
    const std::string text = Text();
    int count = 0;
    // The next search starts at at+1, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

 private:
  test::TempDir dir_;
};

// Builds a window target; the cursor is left out of frames unless asked for.
CaptureTarget WindowTarget(std::uint32_t window, bool cursor = false) {
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::Window;
  target.window = WindowHandle(window);
  target.show_cursor = cursor;
  return target;
}

// A get-input-focus round trip returns only after the server has handled every earlier request on
// this connection; the reply itself is not needed and is freed.
void Sync(platform::x11::Connection& x) { std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr)); }

class WindowCapture : public ::testing::Test {
 protected:
  // Each test gets its own graphics device, which the capturers need for their textures.
  platform::gfx::DevicePtr device_ = platform::gfx::CreateGraphicsDevice();
};

TEST_F(WindowCapture, DeliversTheWindowsSizeAndPixels) {
  const std::string title = "lomund colour " + std::to_string(getpid());
  HelperProcess helper = HelperProcess::Helper({"--title", title, "--size", "160x120", "--color", "102030"});
  auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(helper.window()));
  // The capturer takes the window's title as its name.
  EXPECT_EQ(capturer->name(), title);
  EXPECT_EQ(capturer->width(), 160u);
  EXPECT_EQ(capturer->height(), 120u);
  EXPECT_TRUE(capturer->alive());
  FrameLog log;
  capturer->Start(log.Callback());
  // Fails the test if no frame arrives within 20 s.
  ASSERT_TRUE(log.WaitFor([](const auto& f) { return !f.empty(); }));
  capturer->Stop();
  const Seen first = log.frames().front();
  EXPECT_EQ(first.width, 160u);
  EXPECT_EQ(first.height, 120u);
  // The helper was asked for colour 102030, and the frame holds it as blue 0x30, green 0x20, red
  // 0x10.
  EXPECT_EQ(first.b, 0x30);
  EXPECT_EQ(first.g, 0x20);
  EXPECT_EQ(first.r, 0x10);
  const std::int64_t now = SteadyNow100ns();
  EXPECT_LE(first.timestamp, now);
  // 600,000,000 units of 100 ns make 60 s, so the first frame must be stamped within the last
  // minute on the clock SteadyNow100ns reads.
  EXPECT_GT(first.timestamp, now - 600'000'000) << "steady clock in 100 ns units";
}

TEST_F(WindowCapture, ContentsOfACoveredWindowAreCaptured) {
  HelperProcess below = HelperProcess::Helper({"--title", "lomund below", "--size", "120x90", "--color", "00ff00"});
  // The larger red window, started second, covers the green one; the probe must still see green,
  // the covered window's own pixels.
  HelperProcess above = HelperProcess::Helper({"--title", "lomund above", "--size", "300x200", "--color", "ff0000"});
  auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(below.window()));
  FrameLog log;
  capturer->Start(log.Callback());
  ASSERT_TRUE(log.WaitFor([](const auto& f) { return !f.empty(); }));
  const Seen first = log.frames().front();
  EXPECT_EQ(first.g, 0xFF);
  EXPECT_EQ(first.r, 0x00);
}

TEST_F(WindowCapture, ResizeLogsOnceDropsAFrameAndFollows) {
  LogFile log_file;
  const std::string title = "lomund resize " + std::to_string(getpid());
  HelperProcess helper = HelperProcess::Helper({"--title", title, "--size", "200x100", "--pattern"});
  auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(helper.window()));
  FrameLog log;
  capturer->Start(log.Callback());
  // Three frames at the old size first, so the frames before the resize are known to be 200x100.
  ASSERT_TRUE(log.WaitFor([](const auto& f) { return f.size() >= 3; }));

  platform::x11::Connection x;
  const std::uint32_t size[] = {260, 140};
  // Values go in mask-bit order: width first, then height.
  xcb_configure_window(x.get(), helper.window(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  Sync(x);
  // Three frames at the new width show the capturer has settled on it before Stop.
  ASSERT_TRUE(log.WaitFor([](const auto& f) {
    return std::count_if(f.begin(), f.end(), [](const Seen& s) { return s.width == 260; }) >= 3;
  }));
  capturer->Stop();

  EXPECT_EQ(capturer->width(), 260u);
  EXPECT_EQ(capturer->height(), 140u);
  // The resize is logged exactly once, with the title, the old size and the new size.
  EXPECT_EQ(log_file.Count(" resized "), 1);
  EXPECT_EQ(log_file.Count(title + " resized 200x100 -> 260x140"), 1);
  const std::vector<Seen> frames = log.frames();
  // Old size, then only the new size.
  const auto first_new = std::find_if(frames.begin(), frames.end(), [](const Seen& s) { return s.width == 260; });
  // Frames are kept in delivery order, so everything before the first 260-wide frame must be the
  // old size and everything from it on the new one; a frame of any other size fails one of the two
  // checks.
  EXPECT_TRUE(std::all_of(frames.begin(), first_new, [](const Seen& s) { return s.width == 200 && s.height == 100; }));
  EXPECT_TRUE(std::all_of(first_new, frames.end(), [](const Seen& s) { return s.width == 260 && s.height == 140; }));
}

TEST_F(WindowCapture, DestroyedWindowIsNotAliveAndLogsClosed) {
  LogFile log_file;
  const std::string title = "lomund closing " + std::to_string(getpid());
  HelperProcess helper = HelperProcess::Helper({"--title", title});
  auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(helper.window()));
  FrameLog log;
  capturer->Start(log.Callback());
  ASSERT_TRUE(log.WaitFor([](const auto& f) { return !f.empty(); }));
  platform::x11::Connection x;
  // Destroyed through a separate connection, as a close by another client would be.
  xcb_destroy_window(x.get(), helper.window());
  Sync(x);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (capturer->alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(capturer->alive());
  // The close is logged exactly once, under the window's title.
  EXPECT_EQ(log_file.Count(title + " closed"), 1);
  capturer->Stop();
  EXPECT_FALSE(capturer->alive());
}

// Returns the message of the std::exception the action throws, or "(no failure)", so a missing
// throw shows up as a message mismatch instead of an escaped exception.
std::string FailureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST_F(WindowCapture, ConstructionFailuresSayWhy) {
  platform::x11::Connection x;
  // An id created and then destroyed names no existing window, which makes it a stale handle.
  const xcb_window_t gone = xcb_generate_id(x.get());
  const std::uint32_t nothing = 0;
  xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, gone, x.root(), 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen()->root_visual, XCB_CW_BACK_PIXEL, &nothing);
  xcb_destroy_window(x.get(), gone);
  Sync(x);
  CaptureTarget no_monitor;
  no_monitor.kind = CaptureTarget::Kind::Monitor;
  CaptureTarget unknown_monitor = no_monitor;
  // An interned atom gives a non-zero number that names no monitor.
  unknown_monitor.monitor = MonitorHandle(x.Atom("LOMUND_NOT_A_MONITOR"));
  CaptureTarget odd_kind = unknown_monitor;
  odd_kind.kind = static_cast<CaptureTarget::Kind>(7);  // any non-zero kind is a monitor

  struct Case {
    const char* what;
    platform::gfx::Device* device;
    CaptureTarget target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no device", nullptr, WindowTarget(1), "check failed: device != nullptr - capture needs a texture device"},
      {"null window", device_.get(), WindowTarget(0), "check failed: target.window != nullptr - no window to capture"},
      {"stale window", device_.get(), WindowTarget(gone),
       "check failed: ::IsWindow(target.window) != FALSE - that window no longer exists"},
      {"null monitor", device_.get(), no_monitor, "check failed: target.monitor != nullptr - no monitor to capture"},
      {"unknown monitor", device_.get(), unknown_monitor,
       "could not start capture: that monitor no longer exists (0x80004005)"},
      {"other kind", device_.get(), odd_kind, "could not start capture: that monitor no longer exists (0x80004005)"},
  };
  for (const Case& c : cases) {
    // Any capturer that did get made is dropped at once; only the thrown text matters.
    const std::string text = FailureText([&] { CreateWgcCapturer(c.device, c.target); });
    // ends_with, so any text ahead of the check's message does not matter.
    EXPECT_TRUE(text.ends_with(c.message)) << c.what << ": " << text;
  }

  HelperProcess helper = HelperProcess::Helper({"--title", "lomund callback"});
  auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(helper.window()));
  // Start with an empty callback fails with its own check.
  EXPECT_TRUE(FailureText([&] { capturer->Start(nullptr); })
                  .ends_with("check failed: callback != nullptr - a capturer needs somewhere to send frames"));
}

TEST_F(WindowCapture, NoCallbackRunsAfterStopReturns) {
  HelperProcess helper = HelperProcess::Helper({"--title", "lomund stop", "--pattern"});
  auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(helper.window()));
  capturer->Stop();  // before Start: nothing
  std::atomic<bool> stopped{false};
  std::atomic<int> calls{0};
  std::atomic<int> late_calls{0};
  capturer->Start([&](const CapturedFrame&) {
    ++calls;
    std::this_thread::sleep_for(30ms);  // likely still inside when Stop runs
    if (stopped) ++late_calls;
  });
  // A second Start while running is ignored; its callback fails the test if it ever runs.
  capturer->Start([&](const CapturedFrame&) { ADD_FAILURE() << "a second Start's callback is dropped"; });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (calls < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Three deliveries show the first callback runs repeatedly before Stop.
  ASSERT_GE(calls.load(), 3);
  capturer->Stop();
  stopped = true;
  // Snapshot taken once Stop has returned; any later rise in calls, or a callback that sees
  // stopped set, means a callback ran after Stop.
  const int after_stop = calls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_EQ(calls.load(), after_stop);
  capturer->Stop();  // twice: nothing
}

TEST_F(WindowCapture, StartAfterStopDeliversAgain) {
  HelperProcess helper = HelperProcess::Helper({"--title", "lomund restart", "--size", "64x48", "--color", "abcdef"});
  auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(helper.window()));
  FrameLog first;
  capturer->Start(first.Callback());
  ASSERT_TRUE(first.WaitFor([](const auto& f) { return !f.empty(); }));
  capturer->Stop();
  FrameLog second;
  capturer->Start(second.Callback());
  ASSERT_TRUE(second.WaitFor([](const auto& f) { return !f.empty(); }));
  // A restarted capturer delivers to the new callback; 0xEF is the blue byte of abcdef.
  EXPECT_EQ(second.frames().front().b, 0xEF);
}

TEST_F(WindowCapture, CursorIsDrawnWhenAskedFor) {
  HelperProcess helper = HelperProcess::Helper({"--title", "lomund cursor", "--size", "200x200", "--color", "000000"});
  platform::x11::Connection x;
  // Moves the pointer to (100,100), the centre of the black 200x200 window.
  xcb_warp_pointer(x.get(), XCB_NONE, helper.window(), 0, 0, 0, 0, 100, 100);
  Sync(x);
  const auto probe = [&](bool cursor) {
    // A fresh capturer per run, with cursor drawing on or off.
    auto capturer = CreateWgcCapturer(device_.get(), WindowTarget(helper.window(), cursor));
    std::vector<std::uint8_t> picture;
    std::mutex mutex;
    std::condition_variable got;
    capturer->Start([&](const CapturedFrame& frame) {
      std::lock_guard lock(mutex);
      // Only the first picture is kept; later frames return at once.
      if (!picture.empty()) return;
      picture.assign(frame.texture->bytes().begin(), frame.texture->bytes().end());
      got.notify_all();
    });
    std::unique_lock lock(mutex);
    // Waits at most 20 s; if no picture came it stays empty, every pixel below fails the bounds
    // check and the count is 0.
    got.wait_for(lock, 20s, [&] { return !picture.empty(); });
    capturer->Stop();
    // Anything not black in the 40x40 square around the pointer.
    int lit = 0;
    for (std::size_t y = 80; y < 120; ++y) {
      for (std::size_t x0 = 80; x0 < 120; ++x0) {
        // Rows are taken as padded to a multiple of 64 bytes: 200 pixels make 800 bytes, rounded
        // up to 832.
        const std::size_t at = y * ((200 * 4 + 63) & ~63u) + x0 * 4;
        if (at + 2 < picture.size() && (picture[at] | picture[at + 1] | picture[at + 2]) != 0) ++lit;
      }
    }
    return lit;
  };
  // Without the cursor the square stays black; with it, more than ten pixels must be lit.
  EXPECT_EQ(probe(false), 0);
  EXPECT_GT(probe(true), 10);
}

TEST_F(WindowCapture, MonitorDeliversTheWholeScreen) {
  LogFile log_file;
  const std::vector<CapturableMonitor> monitors = EnumerateMonitors();
  ASSERT_FALSE(monitors.empty());
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::Monitor;
  target.monitor = monitors.front().handle;
  auto capturer = CreateWgcCapturer(device_.get(), target);
  EXPECT_EQ(capturer->name(), "monitor");
  FrameLog log;
  capturer->Start(log.Callback());
  ASSERT_TRUE(log.WaitFor([](const auto& f) { return !f.empty(); }));
  capturer->Stop();
  // The test expects Xvfb's screen to be 1920x1080.
  EXPECT_EQ(log.frames().front().width, 1920u);
  EXPECT_EQ(log.frames().front().height, 1080u);
  // The monitor's size is logged once, noting that the capture border is suppressed when none was
  // asked for.
  EXPECT_EQ(log_file.Count("monitor at 1920x1080 (capture border suppressed)"), 1);
  EXPECT_TRUE(capturer->alive());

  target.show_border = true;
  auto bordered = CreateWgcCapturer(device_.get(), target);
  // Starting and stopping with a no-op callback is all the bordered capturer needs here.
  bordered->Start([](const CapturedFrame&) {});
  bordered->Stop();
  // The bordered capturer's line ends right after the size; the suppressed-border line has more
  // text before its line end, so it does not match.
  EXPECT_EQ(log_file.Count("monitor at 1920x1080\n"), 1);
}

// Capture must report itself supported under Xvfb.
TEST(CaptureSupport, XvfbIsSupported) { EXPECT_TRUE(IsCaptureSupported()); }

}  // namespace
}  // namespace lomund::capture
