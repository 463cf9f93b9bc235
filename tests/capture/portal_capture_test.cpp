// Capture of a Wayland output through the real desktop portal and PipeWire,
// on the test desktop (sway headless, the wlr portal choosing its one output,
// an animating client).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lomund/capture/capturer.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/portal_cast.h"
#include "lomund/test/wait.h"
#include "lomund/test/wayland_desktop.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using lomund::test::WaitUntil;
namespace portal = platform::portal;

struct Seen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t hash = 0;
};

// The frames a capturer handed over: their sizes and a hash of their pixels.
class FrameLog {
 public:
  ICapturer::FrameCallback Callback() {
    return [this](const CapturedFrame& frame) {
      const auto& bytes = frame.texture->bytes();
      const std::uint32_t pitch = frame.texture->pitch();
      std::uint64_t hash = 1469598103934665603ull;
      for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* row = bytes.data() + std::size_t{pitch} * y;
        for (std::uint32_t x = 0; x < frame.width * 4; x += 4) {
          // Colour bytes only: the fourth byte of BGRx means nothing.
          hash = (hash ^ row[x] ^ (row[x + 1] << 8) ^ (row[x + 2] << 16)) * 1099511628211ull;
        }
      }
      std::lock_guard lock(mutex_);
      seen_.push_back({frame.width, frame.height, hash});
    };
  }
  std::vector<Seen> Frames() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t Count() { return Frames().size(); }
  std::size_t CountAt(std::uint32_t width, std::uint32_t height) {
    const auto frames = Frames();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const Seen& s) {
      return s.width == width && s.height == height;
    }));
  }
  std::size_t DistinctPictures() {
    std::set<std::uint64_t> hashes;
    for (const Seen& s : Frames()) hashes.insert(s.hash);
    return hashes.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class PortalCaptureTest : public lomund::test::WaylandDesktopTest {
 protected:
  std::unique_ptr<ICapturer> CaptureOf(const std::shared_ptr<portal::ScreenCast>& cast) {
    CaptureTarget target;
    target.kind = CaptureTarget::Kind::PortalSource;
    target.screen_cast = cast;
    return CreateWgcCapturer(device_.get(), target);
  }
  // Starts a cast (with `token`, if any) and its capture into `frames`; null
  // (and a failure) when the portal did not start it.
  std::unique_ptr<ICapturer> StartCapture(FrameLog& frames, const std::string& token = "") {
    started_ = lomund::test::StartMonitorCast(token);
    if (started_.result.outcome != portal::StartOutcome::Started) {
      ADD_FAILURE() << "the cast did not start: " << started_.result.error;
      return nullptr;
    }
    auto capturer = CaptureOf(started_.cast);
    capturer->Start(frames.Callback());
    return capturer;
  }

  lomund::test::StartedCast started_;
  platform::gfx::DevicePtr device_ = platform::gfx::CreateGraphicsDevice();
};

TEST_F(PortalCaptureTest, FramesFollowTheAnimatingClient) {
  FrameLog frames;
  auto capturer = StartCapture(frames);
  ASSERT_NE(capturer, nullptr);
  EXPECT_NE(started_.result.source.node_id, 0u);
  // The client redraws all the time; the cast sends a picture per change.
  EXPECT_TRUE(WaitUntil([&] { return frames.DistinctPictures() >= 5; }, 90s))
      << frames.Count() << " frames, " << frames.DistinctPictures() << " pictures";
  EXPECT_GT(frames.CountAt(1280, 720), 0u);
  EXPECT_EQ(capturer->width(), 1280u);
  EXPECT_EQ(capturer->height(), 720u);
  EXPECT_TRUE(capturer->alive());
  capturer->Stop();
  const std::size_t stopped_at = frames.Count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames.Count(), stopped_at) << "no frame after Stop";
}

TEST_F(PortalCaptureTest, AResizedOutputIsFollowedWithoutAStall) {
  FrameLog frames;
  auto capturer = StartCapture(frames);
  ASSERT_NE(capturer, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return frames.CountAt(1280, 720) >= 3; }, 90s)) << frames.Count();
  const auto resized = desktop().SwayMsg({"output", "HEADLESS-1", "resolution", "1024x768"});
  ASSERT_EQ(resized.exit_code, 0) << resized.out << resized.err;
  // Pictures go on coming at the new size.
  EXPECT_TRUE(WaitUntil([&] { return frames.CountAt(1024, 768) >= 10; }, 90s))
      << frames.CountAt(1024, 768) << " frames at the new size of " << frames.Count();
  EXPECT_EQ(capturer->width(), 1024u);
  EXPECT_EQ(capturer->height(), 768u);
  EXPECT_TRUE(capturer->alive());
  desktop().SwayMsg({"output", "HEADLESS-1", "resolution", "1280x720"});
}

TEST_F(PortalCaptureTest, TheRestoreTokenStartsASecondCast) {
  auto first = lomund::test::StartMonitorCast();
  ASSERT_EQ(first.result.outcome, portal::StartOutcome::Started) << first.result.error;
  EXPECT_FALSE(first.result.restore_token_sent);
  const std::string token = first.result.restore_token;
  ASSERT_FALSE(token.empty()) << "the portal gave no restore token";
  first.cast->Close();

  FrameLog frames;
  auto capturer = StartCapture(frames, token);
  ASSERT_NE(capturer, nullptr);
  EXPECT_TRUE(started_.result.restore_token_sent);
  EXPECT_FALSE(started_.result.restore_token.empty());
  // The backend logs to its standard output when it takes the stored choice.
  const std::string backend_log =
      lomund::test::ReadFile("/proc/" + std::to_string(lomund::test::PortalBackendPid()) + "/fd/1");
  EXPECT_NE(backend_log.find("restore data available"), std::string::npos) << backend_log;
  EXPECT_TRUE(WaitUntil([&] { return frames.Count() >= 3; }, 90s));
}

TEST_F(PortalCaptureTest, ACastEndedFromOutsideStopsTheCapture) {
  FrameLog frames;
  auto capturer = StartCapture(frames);
  ASSERT_NE(capturer, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 3; }, 90s));
  const int backend = lomund::test::PortalBackendPid();
  ASSERT_GT(backend, 0);
  ASSERT_EQ(::kill(backend, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return !capturer->alive(); }, 60s));
  const std::size_t ended_at = frames.Count();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames.Count(), ended_at) << "no frame after the end";
  EXPECT_FALSE(capturer->alive());
}

// Closing a cast while the portal does not answer (as when a window closes
// with the desktop's chooser open) cancels the call in flight: the close
// does not wait out the call's time-out, and no outcome comes.
TEST_F(PortalCaptureTest, ClosingACastCancelsTheCallInFlight) {
  const int portal_pid = lomund::test::PortalFrontendPid();
  ASSERT_GT(portal_pid, 0);
  lomund::test::LogCapture log(LogLevel::Info);
  ASSERT_EQ(::kill(portal_pid, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{portal_pid};
  std::atomic<bool> outcome{false};
  auto cast = portal::ScreenCast::Start({}, [&](const portal::StartResult&) { outcome = true; });
  std::this_thread::sleep_for(1s);  // the first call is on its way (or, on a busy machine, about to be)
  auto closed = std::async(std::launch::async, [&] { cast->Close(); });
  // Far longer than a close takes, yet while the portal still does not answer.
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(log.Contains("Timeout was reached")) << log.text();
  EXPECT_FALSE(log.Contains("screen cast:")) << log.text();
  EXPECT_FALSE(outcome.load());
}

TEST_F(PortalCaptureTest, AStartedCastIsCapturedOnce) {
  auto started = lomund::test::StartMonitorCast();
  ASSERT_EQ(started.result.outcome, portal::StartOutcome::Started) << started.result.error;
  auto capturer = CaptureOf(started.cast);
  EXPECT_THROW(CaptureOf(started.cast), lomund::Error);
}

}  // namespace
}  // namespace lomund::capture
