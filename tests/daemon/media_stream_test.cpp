#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "bus_media.h"
#include "lomund/daemon/media_stream.h"

namespace {

using lomund::daemon::AudioConfig;
using lomund::daemon::MediaStream;
using lomund::test::NumberedFrame;
using lomund::test::NumberedUnit;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(MediaStream, RatesKeepTheirValueWhenGivenZero) {
  MediaStream stream("sharing Desk", 0, 6000);
  EXPECT_EQ(stream.label(), "sharing Desk");
  EXPECT_EQ(stream.fps(), 30u);
  stream.SetRates(0, 0);
  EXPECT_EQ(stream.fps(), 30u);
  EXPECT_EQ(stream.video_kbps(), 6000u);
  stream.SetRates(60, 0);
  EXPECT_EQ(stream.fps(), 60u);
  EXPECT_EQ(stream.video_kbps(), 6000u);
  stream.SetRates(0, 3000);
  EXPECT_EQ(stream.fps(), 60u);
  EXPECT_EQ(stream.video_kbps(), 3000u);
}

TEST(MediaStream, PrimingSizesTheFrameHistoryFromTheFrameRate) {
  const struct {
    std::uint64_t frames;
    std::uint64_t history;  // 0: no history kept
  } rows[] = {{15, 105}, {0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.frames);
    MediaStream stream("watching CODE", 30, 6000);
    stream.SetPriming(row.frames, 500);
    EXPECT_EQ(stream.prime_frames(), row.frames);
    EXPECT_EQ(stream.prime_window_ms(), 500u);
    for (std::int64_t n = 0; n < 200; ++n) stream.frames.Publish(NumberedFrame(n, true));
    testing::internal::CaptureStderr();
    // No keyframe leaves 1000 frames, so the oldest one kept leads the run.
    EXPECT_EQ(stream.frames.Subscribe(8, 1000)->PrimedCount(), row.history);
    testing::internal::GetCapturedStderr();
  }
}

TEST(MediaStream, DescriptionFieldsAreCopiesAndReplaced) {
  MediaStream stream("sharing Desk", 30, 6000);
  EXPECT_TRUE(stream.GetParameterSets().empty());
  EXPECT_FALSE(stream.GetAudioConfig().has_value());

  const std::array<std::uint8_t, 6> first = {0, 0, 0, 1, 0x67, 0x42};
  stream.SetParameterSets(first);
  const std::array<std::uint8_t, 5> second = {0, 0, 0, 1, 0x68};
  stream.SetParameterSets(second);
  EXPECT_EQ(stream.GetParameterSets(), std::vector<std::uint8_t>(second.begin(), second.end()));

  stream.SetAudioConfig({48000, 2, 128, {0x11, 0x90}});
  stream.SetAudioConfig({44100, 1, 96, {}});
  const auto config = stream.GetAudioConfig();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->sample_rate, 44100u);
  EXPECT_EQ(config->channels, 1u);
  EXPECT_EQ(config->kbps, 96u);
  EXPECT_TRUE(config->audio_specific_config.empty());
}

TEST(MediaStream, KeyframeRequesterIsCalledOutsideTheStreamLock) {
  MediaStream stream("sharing Desk", 30, 6000);
  stream.RequestKeyframe();  // none set: nothing happens

  int requests = 0;
  stream.SetKeyframeRequester([&] {
    ++requests;
    stream.SetKeyframeRequester(nullptr);  // takes the stream lock again
  });
  stream.RequestKeyframe();
  stream.RequestKeyframe();
  EXPECT_EQ(requests, 1);
}

TEST(MediaStream, WaitReadyReturnsAtOnceWhenReady) {
  MediaStream stream("sharing Desk", 30, 6000);
  const auto start = steady_clock::now();
  EXPECT_TRUE(stream.WaitReady(400));
  EXPECT_LT(steady_clock::now() - start, milliseconds(200));
}

TEST(MediaStream, WaitReadyGivesUpAfterTheTimeOut) {
  MediaStream stream("watching CODE", 30, 6000);
  stream.ClearReady();
  EXPECT_FALSE(stream.IsReady());
  const auto start = steady_clock::now();
  EXPECT_FALSE(stream.WaitReady(400));
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(400));
  EXPECT_LT(waited, milliseconds(2000));
}

TEST(MediaStream, WaitReadyWakesWhenMarkedReadyFromAnotherThread) {
  MediaStream stream("watching CODE", 30, 6000);
  stream.ClearReady();
  std::thread marker([&stream] {
    std::this_thread::sleep_for(milliseconds(100));
    stream.MarkReady();
  });
  const auto start = steady_clock::now();
  EXPECT_TRUE(stream.WaitReady(20'000));
  const auto waited = steady_clock::now() - start;
  marker.join();
  EXPECT_GE(waited, milliseconds(90));
  EXPECT_LT(waited, milliseconds(10'000));
  EXPECT_TRUE(stream.IsReady());
}

TEST(MediaStream, CloseEndsBothBusesAndLeavesTheStreamReadable) {
  MediaStream stream("sharing Desk", 30, 6000);
  const auto frames = stream.frames.Subscribe(8, 0);
  const auto audio = stream.audio.Subscribe(32, -1);
  stream.Close();
  EXPECT_TRUE(frames->IsClosed());
  EXPECT_TRUE(audio->IsClosed());
  stream.frames.Publish(NumberedFrame(0, true));
  stream.audio.Publish(NumberedUnit(0));
  EXPECT_EQ(frames->PopFor(0), nullptr);
  EXPECT_EQ(audio->TryPop(), nullptr);
  stream.SetRates(25, 0);
  EXPECT_EQ(stream.fps(), 25u);
}

}  // namespace
