// A holding source playing a real holding clip into real buses: looping with
// new timestamps, silence that keeps pace without running ahead, and
// stopping.

#include "lomund/session/holding_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lomund::session {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kFrame = 333'333;
constexpr std::int64_t kAudioUnit = 213'333;
// What a source does with a clip does not depend on its picture: a second of
// a small card is built in a fraction of the time the full card takes.
constexpr std::uint64_t kClipFrames = 30;

HoldingClipConfig SmallClip() {
  HoldingClipConfig config;
  config.width = 640;
  config.height = 360;
  config.seconds = 1;
  return config;
}

class HoldingSourceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_ = new HoldingClip(SmallClip());
    ASSERT_TRUE(clip_->WaitReady(60'000));
    ASSERT_EQ(clip_->Frames().size(), kClipFrames);
  }
  static void TearDownTestSuite() {
    delete clip_;
    clip_ = nullptr;
  }

  static HoldingClip* clip_;
  daemon::FrameBus frames_;
  daemon::AudioBus audio_;
};

HoldingClip* HoldingSourceTest::clip_ = nullptr;

TEST_F(HoldingSourceTest, LoopsTheClipWithSilenceNeverAheadOfThePicture) {
  const auto video = frames_.Subscribe(1024, 0);
  const auto sound = audio_.Subscribe(4096, -1);
  HoldingSource source(&frames_, &audio_, *clip_);
  EXPECT_EQ(source.frame_duration(), kFrame);
  source.Start();

  // Whatever sound is out must lie at or before the newest picture's time.
  std::vector<std::int64_t> audio_pts;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Twice round the clip and into a third pass.
  const std::uint64_t wanted = 2 * kClipFrames + 5;
  while (source.frames_played() < wanted && std::chrono::steady_clock::now() < give_up) {
    while (const auto unit = sound->TryPop()) {
      audio_pts.push_back(unit->pts);
      EXPECT_EQ(unit->duration, kAudioUnit);
    }
    if (!audio_pts.empty()) {
      ASSERT_LE(audio_pts.back(), source.last_pts());
    }
    std::this_thread::sleep_for(5ms);
  }
  source.Stop();
  while (const auto unit = sound->TryPop()) audio_pts.push_back(unit->pts);
  ASSERT_GE(source.frames_played(), wanted);

  const auto played = source.frames_played();
  const auto clip_frames = clip_->Frames();
  for (std::uint64_t n = 0; n < played; ++n) {
    const auto frame = video->PopFor(0);
    ASSERT_NE(frame, nullptr) << n;
    EXPECT_EQ(frame->pts, static_cast<std::int64_t>(n) * kFrame);
    EXPECT_EQ(frame->duration, kFrame);
    EXPECT_EQ(frame->keyframe, clip_frames[n % kClipFrames].keyframe) << n;
    if (n % kClipFrames == 0) {
      EXPECT_TRUE(frame->keyframe) << n;
      EXPECT_TRUE(frame->data == clip_frames[0].data) << n;
    }
  }
  EXPECT_EQ(video->PopFor(0), nullptr);
  EXPECT_EQ(source.last_pts(), static_cast<std::int64_t>(played - 1) * kFrame);

  // Units at 0, 213,333, 426,666, ... up to and including the last picture's time.
  ASSERT_EQ(audio_pts.size(), static_cast<std::size_t>(source.last_pts() / kAudioUnit + 1));
  for (std::size_t k = 0; k < audio_pts.size(); ++k) EXPECT_EQ(audio_pts[k], static_cast<std::int64_t>(k) * kAudioUnit);
}

TEST_F(HoldingSourceTest, StopRightAfterStartJoins) {
  HoldingSource source(&frames_, &audio_, *clip_);
  const auto started = std::chrono::steady_clock::now();
  source.Start();
  source.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const auto played = source.frames_played();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source.frames_played(), played);  // nothing plays after Stop
  if (played > 0) {
    EXPECT_EQ(source.last_pts(), static_cast<std::int64_t>(played - 1) * kFrame);
  }
  source.Stop();  // a second Stop is harmless
}

// The hand-over runs on the loop thread that every peer link shares: it must
// not wait for the card's playback thread, held here in its wait for the next
// frame, and nothing of the card goes out after it.
TEST_F(HoldingSourceTest, HandOverDoesNotWaitForThePlaybackThread) {
  const auto video = frames_.Subscribe(64, 0);
  const auto sound = audio_.Subscribe(64, -1);
  HoldingSource source(&frames_, &audio_, *clip_);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  source.sleep_until = [&](std::chrono::steady_clock::time_point) {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
  };
  source.Start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
  }

  std::atomic<bool> handed_over{false};
  std::int64_t resume_at = -1;
  std::thread loop([&] {
    resume_at = source.HandOver();
    handed_over = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!handed_over && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const bool returned_while_held = handed_over;
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  loop.join();
  EXPECT_TRUE(returned_while_held) << "the hand-over waited for the playback thread";
  EXPECT_EQ(resume_at, kFrame);  // frame 0 played; the stream continues one frame later

  source.Stop();
  EXPECT_EQ(source.frames_played(), 1u);
  ASSERT_NE(video->PopFor(0), nullptr);
  EXPECT_EQ(video->PopFor(0), nullptr);
  ASSERT_NE(sound->TryPop(), nullptr);
  EXPECT_EQ(sound->TryPop(), nullptr);
}

TEST(HoldingSourceEmptyTest, EmptyClipPlaysNothing) {
  HoldingClipConfig odd;
  odd.width = 321;
  HoldingClip empty(odd);
  ASSERT_TRUE(empty.WaitReady(60'000));
  daemon::FrameBus frames;
  daemon::AudioBus audio;
  const auto video = frames.Subscribe(16, 0);
  HoldingSource source(&frames, &audio, empty);
  source.Start();
  std::this_thread::sleep_for(100ms);
  source.Stop();
  EXPECT_EQ(source.frames_played(), 0u);
  EXPECT_EQ(video->PopFor(0), nullptr);
}

}  // namespace
}  // namespace lomund::session
