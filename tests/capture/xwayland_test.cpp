// XWayland windows on a Wayland desktop (the headless test desktop): listed
// and captured through X11 as on an X session, and the sound of their
// application taken from PipeWire's PulseAudio server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"
#include "sound_probe.h"
#include "lomund/capture/audio_capturer.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/test/process.h"
#include "lomund/test/wait.h"
#include "lomund/test/wayland_desktop.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;

using XWaylandWindow = test::WaylandDesktopTest;

// The listing's entry for the window, once the compositor has mapped it.
std::optional<CapturableWindow> ListedWindow(std::uint32_t window) {
  // Polls the window listing for up to 60 s until an entry's handle maps to the helper's X window
  // id; if several entries match, the last one seen is kept, and the result stays empty if none
  // turns up in time.
  std::optional<CapturableWindow> found;
  test::WaitUntil(
      [&] {
        for (const CapturableWindow& entry : EnumerateWindows()) {
          if (WindowId(entry.handle) == window) found = entry;
        }
        return found.has_value();
      },
      60s);
  return found;
}

// One sampled pixel and the size of the frame it came from, with the channels in the order the
// frame stores them, blue first.
struct Pixel {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t b = 0, g = 0, r = 0;
};

TEST_F(XWaylandWindow, IsListedAndCapturedThroughX11) {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
  // The process id in the title tells this run's window apart from another run's.
  const std::string title = "lomund xwayland " + std::to_string(getpid());
  // The fill 102030 is checked below byte by byte as red 0x10, green 0x20 and blue 0x30.
  HelperProcess helper = HelperProcess::Helper({"--title", title, "--size", "320x240", "--color", "102030"});
  const std::optional<CapturableWindow> listed = ListedWindow(helper.window());
  ASSERT_TRUE(listed.has_value()) << "not listed on XWayland's display " << std::getenv("DISPLAY");
  EXPECT_EQ(listed->title, title);
  EXPECT_EQ(listed->process, "x_window_helper");
  EXPECT_EQ(listed->pid, static_cast<std::uint32_t>(helper.pid()));

  auto device = platform::gfx::CreateGraphicsDevice();
  CaptureTarget target;
  target.window = listed->handle;
  auto capturer = CreateWgcCapturer(device.get(), target);
  EXPECT_EQ(capturer->name(), title);
  std::mutex mutex;
  std::condition_variable came;
  std::optional<Pixel> first;
  capturer->Start([&](const CapturedFrame& frame) {
    // Reads the pixel at row 5, column 5, at four bytes per pixel: with a pitch of 1280 bytes that
    // is byte 5 * 1280 + 20 = 6420.
    const std::uint8_t* p = frame.texture->bytes().data() + 5 * frame.texture->pitch() + 5 * 4;
    std::lock_guard lock(mutex);
    if (!first) first = Pixel{frame.width, frame.height, p[0], p[1], p[2]};
    came.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The predicate also counts a frame that arrived before the wait began, and it sends early
    // wake-ups back to waiting.
    came.wait_for(lock, 30s, [&] { return first.has_value(); });
  }
  // Stopped before any assertion can leave the function, because the callback holds references to
  // these locals.
  capturer->Stop();
  ASSERT_TRUE(first.has_value()) << "no frame of the XWayland window";
  // The compositor sizes the window as it lays it out: the capture follows it.
  EXPECT_EQ(first->width, capturer->width());
  EXPECT_EQ(first->height, capturer->height());
  EXPECT_GE(first->width, 32u);
  EXPECT_EQ(first->b, 0x30);
  EXPECT_EQ(first->g, 0x20);
  EXPECT_EQ(first->r, 0x10);
}

TEST_F(XWaylandWindow, ItsApplicationsSoundComesFromPipewirePulse) {
  // The sound test needs the PulseAudio server to report that it runs on PipeWire.
  const test::ProcessResult server = test::RunProcess({"/usr/bin/pactl", "info"}, {});
  ASSERT_NE(server.out.find("on PipeWire"), std::string::npos) << server.out << server.err;

  HelperProcess window = HelperProcess::Helper({"--title", "lomund xwayland tone", "--tone", "440"});
  // A windowless helper plays a second tone, which a per-process capture of the window's helper
  // must leave out.
  HelperProcess other = HelperProcess::Helper({"--no-window", "--tone", "1000"});
  ASSERT_TRUE(ListedWindow(window.window()).has_value());
  auto capturer = CreateAudioCapturer(static_cast<std::uint32_t>(window.pid()), {48000, 2});
  ASSERT_TRUE(capturer->per_process());
  Recorder recorder;
  const std::vector<float> sound = recorder.Record(*capturer, 72000, 60s);
  ASSERT_GE(sound.size(), 24000u);
  // The window helper's 440 Hz tone must carry over 80% of the recorded power, and the other
  // helper's 1000 Hz tone under 0.1%.
  EXPECT_GT(PowerShare(sound, 440), 0.8);
  EXPECT_LT(PowerShare(sound, 1000), 0.001);
}

}  // namespace
}  // namespace lomund::capture
