// The capture source: which captured frames it keeps, its constant-rate
// encode loop and timeline (on a fake encoder and on real libx264), time 0,
// and stopping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_h264_encoder.h"
#include "lomund/clock.h"
#include "lomund/daemon/media_stream.h"
#include "lomund/session/capture_source.h"
#include "keyframe_request.h"
#include "lomund/test/fake_capturer.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/packed_nv12.h"
#include "lomund/test/wait.h"
#include "libx264_encoder.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using lomund::test::LogCapture;
using lomund::test::PackedNv12;
using lomund::test::WaitUntil;
using lomund::test::FakeCapturer;
using test::FakeH264Encoder;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;
constexpr std::int64_t kCaptureStart = 5'000'000'000;  // any capture clock reading

// A real converter that counts the pictures it converts and keeps the
// changes it is told of.
class CountingProcessor final : public encode::VideoProcessor {
 public:
  CountingProcessor(std::unique_ptr<encode::VideoProcessor> inner, std::atomic<int>& conversions,
                    std::vector<platform::gfx::Rect>& changes)
      : inner_(std::move(inner)), conversions_(conversions), changes_(changes) {}
  const platform::gfx::TexturePtr& ToNv12(platform::gfx::Texture2D* source, const platform::gfx::Rect& changed,
                                          std::size_t output) override {
    ++conversions_;
    changes_.push_back(changed);
    return inner_->ToNv12(source, changed, output);
  }
  std::uint32_t width() const override { return inner_->width(); }
  std::uint32_t height() const override { return inner_->height(); }

 private:
  std::unique_ptr<encode::VideoProcessor> inner_;
  std::atomic<int>& conversions_;
  std::vector<platform::gfx::Rect>& changes_;  // the capture thread's: the test's, which fires
};

std::int64_t SteadyTicks(SteadyTimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

// Checks that each time is a frame's of the 30 frames/s timeline from frame
// `first`, rising, and returns how many frame numbers were passed over (a
// busy machine that holds the encode thread up makes it skip some).
std::uint64_t SkippedOnTheTimeline(const std::vector<std::int64_t>& pts, std::int64_t first = 0) {
  std::int64_t frame_number = first;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    while (frame_number * 10'000'000 / 30 < pts[k]) ++frame_number;
    EXPECT_EQ(pts[k], frame_number * 10'000'000 / 30) << k;
    ++frame_number;
  }
  return static_cast<std::uint64_t>(frame_number - first) - pts.size();
}

class CaptureSourceTest : public ::testing::Test {
 protected:
  // A source of `fps` on the fake capturer, the given encoder and a real 64x36
  // converter, from 96x54 pictures (scaled as 1920x1080 to 1280x720 is).
  std::unique_ptr<CaptureSource> MakeSource(std::shared_ptr<encode::H264Encoder> encoder, std::uint32_t fps = 30,
                                            CaptureSourceOptions options = {}) {
    auto capturer = std::make_unique<FakeCapturer>(*device_, 96, 54);
    capturer_ = capturer.get();
    auto converter = std::make_unique<CountingProcessor>(
        encode::CreateVideoProcessor(device_.get(), kWidth, kHeight), conversions_, changes_);
    return std::make_unique<CaptureSource>(device_, std::move(capturer), std::move(encoder), std::move(converter),
                                           frames_, fps, std::move(options));
  }

  // A started source of one frame a second, which makes the time a frame
  // waits stand out, that has sent frame 0 on a first picture captured as it
  // was fired (at first_capture_); its frame 0 time goes to time_zero_.
  // Frame k's interval then lies around k seconds after that picture arrived.
  std::unique_ptr<CaptureSource> StartOneFrameASecond(const std::shared_ptr<FakeH264Encoder>& encoder) {
    auto source = MakeSource(encoder, 1, {.time_zero = &time_zero_});
    source->Start();
    first_capture_ = SteadyNow100ns();
    EXPECT_TRUE(capturer_->Fire(first_capture_));
    EXPECT_TRUE(WaitUntil([&] { return encoder->Encodes() >= 1; }));
    return source;
  }

  const platform::gfx::DevicePtr device_ = platform::gfx::CreateGraphicsDevice();
  daemon::FrameBus frames_;
  FakeCapturer* capturer_ = nullptr;
  std::atomic<int> conversions_{0};
  std::vector<platform::gfx::Rect> changes_;
  std::atomic<std::int64_t> time_zero_{0};
  std::int64_t first_capture_ = 0;
};

TEST_F(CaptureSourceTest, KeepsAtMostOneFramePerIntervalAndCatchesUpAfterAPause) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  auto source = MakeSource(encoder);
  source->Start();
  struct Row {
    std::int64_t rel;  // 100 ns after the first frame
    bool kept;
  };
  // At 30 fps the interval is 333,333 and a frame is dropped when it comes
  // more than 166,666 before it is due.
  const Row rows[] = {
      {0, true},
      {100'000, false},
      {200'000, true},  // next due: 666,666
      {499'999, false},
      {500'000, true},
      // Two seconds of nothing: the first frame after is kept and becomes due itself.
      {20'500'000, true},
      {20'600'000, true},
      {20'650'000, false},
  };
  int kept = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel);
    const int before = conversions_.load();
    ASSERT_TRUE(capturer_->Fire(kCaptureStart + row.rel));
    EXPECT_EQ(conversions_.load() - before, row.kept ? 1 : 0);
    kept += row.kept ? 1 : 0;
  }
  LogCapture log(LogLevel::Info);
  source->Stop();
  EXPECT_EQ(log.Count("captured=8 "), 1) << log.text();
  EXPECT_EQ(log.Count(" dropped=3 "), 1) << log.text();
  EXPECT_EQ(kept, 5);
}

TEST_F(CaptureSourceTest, ConvertsWhatChangedInTheDroppedPicturesToo) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  auto source = MakeSource(encoder);
  source->Start();
  // At 30 fps the second picture comes too soon and is dropped: its change
  // goes into the next picture's conversion, and no further.
  ASSERT_TRUE(capturer_->Fire(kCaptureStart, 10, {0, 0, 10, 10}));
  ASSERT_TRUE(capturer_->Fire(kCaptureStart + 100'000, 20, {20, 20, 30, 30}));
  ASSERT_TRUE(capturer_->Fire(kCaptureStart + 200'000, 30, {40, 0, 50, 5}));
  ASSERT_TRUE(capturer_->Fire(kCaptureStart + 500'000, 40, {1, 1, 2, 2}));
  source->Stop();
  EXPECT_EQ(changes_, (std::vector<platform::gfx::Rect>{{0, 0, 10, 10}, {20, 0, 50, 30}, {1, 1, 2, 2}}));
}

// The encoder reads the newest slot in place while the capture converts the
// next pictures into the others. However long the encoder keeps a picture
// (for its encode, or on to the next encode, as an encoder with pictures in
// flight does), nothing is written into it meanwhile, though pictures with
// changes here and there arrive during every encode; and every picture
// encoded is the whole conversion of a captured picture, none older than
// the one before, the last one captured at the end.
TEST_F(CaptureSourceTest, TheEncoderReadsWholePicturesNeverWrittenWhileItHoldsThem) {
  struct Row {
    const char* name;
    std::size_t kept;  // how many pictures the encoder keeps past their encode
    int captured;      // pictures arriving during each encode
  };
  const Row rows[] = {{"held for its encode", 0, 1}, {"kept until the next encode", 1, 2}};
  const platform::gfx::Rect changes[] = {
      {0, 0, 96, 54}, {10, 10, 50, 40}, {60, 5, 96, 30}, {0, 40, 50, 54}, {70, 20, 71, 21}, {90, 50, 96, 54},
  };
  constexpr std::size_t kEncodesCapturing = 12;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto whole = encode::CreateVideoProcessor(device_.get(), kWidth, kHeight);
    struct Held {
      platform::gfx::TexturePtr texture;
      std::vector<std::uint8_t> bytes;  // as it was lent
    };
    // The test's, the encode thread's in its callback.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> captured;  // each captured picture wholly converted
    std::vector<std::vector<std::uint8_t>> encoded;
    std::deque<Held> held;
    int written_while_held = 0;
    std::int64_t time = kCaptureStart;
    const auto capture = [&] {
      const std::size_t k = captured.size();
      time += 333'333;
      ASSERT_TRUE(capturer_->Fire(time, static_cast<std::uint8_t>(20 + 7 * k), changes[k % std::size(changes)]));
      captured.push_back(PackedNv12(*whole->ToNv12(capturer_->texture().get())));
    };
    auto encoder = std::make_shared<FakeH264Encoder>();
    encoder->on_texture = [&](const platform::gfx::TexturePtr& texture) {
      std::lock_guard lock(mutex);
      encoded.push_back(PackedNv12(*texture));
      held.push_back({texture, encoded.back()});
      for (int k = 0; k < row.captured && encoded.size() <= kEncodesCapturing; ++k) capture();
      for (const Held& picture : held) written_while_held += PackedNv12(*picture.texture) != picture.bytes ? 1 : 0;
      while (held.size() > row.kept) held.pop_front();
    };
    // Made after what the callback uses, so that it stops first.
    auto source = MakeSource(encoder);
    source->Start();
    {
      std::lock_guard lock(mutex);
      capture();
    }
    const auto encodes = [&] {
      std::lock_guard lock(mutex);
      return encoded.size();
    };
    ASSERT_TRUE(WaitUntil([&] { return encodes() > kEncodesCapturing; }));
    {
      // One more picture, between encodes.
      std::lock_guard lock(mutex);
      capture();
    }
    const std::size_t before = encodes();
    ASSERT_TRUE(WaitUntil([&] { return encodes() >= before + 3; }));
    source->Stop();
    held.clear();

    EXPECT_EQ(written_while_held, 0);
    std::size_t newest = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      const auto found = std::find(captured.begin() + static_cast<std::ptrdiff_t>(newest), captured.end(), encoded[i]);
      ASSERT_NE(found, captured.end()) << "encode " << i << " is no whole picture captured since the one before";
      newest = static_cast<std::size_t>(found - captured.begin());
    }
    EXPECT_EQ(newest, captured.size() - 1) << "the last picture captured was not encoded";
  }
}

TEST_F(CaptureSourceTest, RepeatsTheLastPictureAtTheFrameRate) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  std::atomic<std::int64_t> time_zero{0};
  auto source = MakeSource(encoder, 30, {.time_zero = &time_zero});
  source->Start();
  const SteadyTimePoint fired = SteadyClock::now();
  ASSERT_TRUE(capturer_->Fire(kCaptureStart));
  ASSERT_TRUE(WaitUntil([&] { return encoder->Encodes() >= 6; }));
  LogCapture log(LogLevel::Info);
  source->Stop();

  const std::vector<std::int64_t> pts = encoder->Pts();
  EXPECT_EQ(pts[0], 0);
  // Every frame number is either encoded or skipped.
  const std::uint64_t skipped = source->next_frame_number() - pts.size();
  EXPECT_GE(skipped, SkippedOnTheTimeline(pts));
  // A capture time far from the steady clock's reading counts as a delay of
  // half an interval: frame 0's time is half an interval before the picture
  // arrived.
  EXPECT_GE(time_zero.load() + 333'333 / 2, SteadyTicks(fired));
  EXPECT_LE(time_zero.load(), SteadyTicks(encoder->FirstEncode()));
  EXPECT_EQ(log.Count(fmt::format("captured=1 encoded={} repeated={} dropped=0 skipped={}\n", pts.size(),
                                  pts.size() - 1, skipped)),
            1)
      << log.text();
}

TEST_F(CaptureSourceTest, EncodesAPictureWhenItArrivesRatherThanAtTheEndOfItsInterval) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  // A picture arriving early in frame 1's interval would otherwise wait most
  // of a second for that interval's end.
  auto source = StartOneFrameASecond(encoder);
  std::this_thread::sleep_until(encoder->FirstEncode() + 700ms);
  ASSERT_TRUE(capturer_->Fire(SteadyNow100ns(), 200));
  ASSERT_TRUE(WaitUntil([&] { return encoder->Encodes() >= 2; }));
  source->Stop();

  EXPECT_EQ(encoder->Pts()[1], 10'000'000);
  // Frame 1's interval runs from half a second to a second and a half after
  // the first picture; it went out well before its end.
  EXPECT_LT(encoder->EncodedAt()[1] - encoder->FirstEncode(), 1400ms);
}

// Pictures that come faster than frames arrive after one frame went out and
// before the next one's window opens. Such a picture was captured in the
// earlier window, so it does not send the next frame at once (the frame
// would stand for a time more than half an interval after the picture was
// captured): that frame waits for a picture of its own window. Here, at one
// frame a second, a picture captured 2.7 s after the first goes out as frame
// 3 on arrival, and one captured half a second later (kept, as it is more
// than half an interval after the one before) arrives before frame 4's
// window opens at 3.5 s.
TEST_F(CaptureSourceTest, APictureFromBeforeAWindowDoesNotSendItsFrameEarly) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  auto source = StartOneFrameASecond(encoder);
  const SteadyTimePoint first = SteadyTimePoint(std::chrono::nanoseconds(first_capture_ * 100));
  std::this_thread::sleep_until(first + 2700ms);
  const std::size_t before = encoder->Encodes();
  ASSERT_TRUE(capturer_->Fire(SteadyNow100ns(), 200));  // frame 3's: goes out on arrival
  ASSERT_TRUE(WaitUntil([&] { return encoder->Encodes() > before; }));
  std::this_thread::sleep_until(first + 3200ms);
  const std::int64_t captured = SteadyNow100ns();
  ASSERT_TRUE(capturer_->Fire(captured, 100));
  ASSERT_LT(captured - first_capture_, 35'000'000) << "the picture came too late to be before frame 4's window";
  ASSERT_TRUE(WaitUntil([&] { return encoder->Pts().back() >= 40'000'000; }));
  source->Stop();

  const std::vector<std::int64_t> pts = encoder->Pts();
  const std::vector<SteadyTimePoint> encoded = encoder->EncodedAt();
  const auto frame4 = static_cast<std::size_t>(std::ranges::find(pts, 40'000'000) - pts.begin());
  ASSERT_LT(frame4, pts.size());
  // Frame 4's window runs from three and a half to four and a half seconds
  // after the first capture; it went out at its end, not at once.
  EXPECT_GE(encoded[frame4] - first, 4400ms) << "frame 4 went out with a picture of frame 3's window";
}

// A picture reaches the capture source some time after it was captured (the
// grab, the conversion). Each goes out in the frame whose time lies nearest
// its capture, so the delay does not put the picture late against sound
// stamped at its capture, and a delay that differs from the first
// picture's does not put it early or late either. At one frame a second,
// pictures a second apart after the first, each fired `offset` later than a
// whole second after it.
TEST_F(CaptureSourceTest, StampsEachPictureWithinHalfAnIntervalOfItsCapture) {
  struct Row {
    const char* name;
    std::int64_t first_delay;  // 100 ns from capture to arrival
    std::int64_t delay;        // the same for the later pictures
    std::chrono::milliseconds offset;
  };
  const Row rows[] = {
      // Stamped with the middle of the interval it arrived in, each but the
      // first would stand for a time 0.7 s after its capture.
      {"every picture 0.3 s late", 3'000'000, 3'000'000, 100ms},
      // The first picture's 0.4 s taken as every picture's delay would put
      // each later one in the frame 0.7 s before its capture.
      {"the first picture slower than the rest", 4'000'000, 0, 300ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto encoder = std::make_shared<FakeH264Encoder>();
    time_zero_ = 0;
    auto source = MakeSource(encoder, 1, {.time_zero = &time_zero_});
    source->Start();
    constexpr int kPictures = 4;
    std::vector<std::int64_t> captured;
    std::vector<SteadyTimePoint> fired;
    const SteadyTimePoint first = SteadyClock::now();
    for (int k = 0; k < kPictures; ++k) {
      std::this_thread::sleep_until(first + k * 1000ms + (k > 0 ? row.offset : 0ms));
      fired.push_back(SteadyClock::now());
      captured.push_back(SteadyTicks(fired.back()) - (k == 0 ? row.first_delay : row.delay));
      ASSERT_TRUE(capturer_->Fire(captured.back(), static_cast<std::uint8_t>(k * 40)));
      ASSERT_TRUE(WaitUntil([&] {
        const std::vector<SteadyTimePoint> encoded = encoder->EncodedAt();
        return !encoded.empty() && encoded.back() >= fired.back();
      }));
    }
    source->Stop();

    const std::vector<std::int64_t> pts = encoder->Pts();
    const std::vector<SteadyTimePoint> encoded = encoder->EncodedAt();
    for (std::size_t k = 1; k < pts.size(); ++k) {
      EXPECT_GT(pts[k], pts[k - 1]) << k;
      EXPECT_EQ(pts[k] % 10'000'000, 0) << k;
    }
    for (int k = 0; k < kPictures; ++k) {
      SCOPED_TRACE(k);
      // The first frame encoded after the picture was fired carries it.
      const auto carrying = std::ranges::find_if(encoded, [&](SteadyTimePoint at) { return at >= fired[k]; });
      ASSERT_NE(carrying, encoded.end());
      const std::int64_t stands_for = time_zero_.load() + pts[static_cast<std::size_t>(carrying - encoded.begin())];
      EXPECT_LE(stands_for - captured[k], 5'000'000);
      EXPECT_GE(stands_for - captured[k], -5'000'000);
    }
  }
}

// An encode thread held up for seconds goes on with the frame that is due
// when it wakes: the frame numbers it missed are skipped and counted, and no
// burst of frames with times long past follows.
TEST_F(CaptureSourceTest, AHeldUpLoopSkipsTheFramesItMissedInsteadOfSendingThemLate) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  auto source = MakeSource(encoder, 30, {.time_zero = &time_zero_});
  source->Start();
  ASSERT_TRUE(capturer_->Fire(kCaptureStart));
  ASSERT_TRUE(WaitUntil([&] { return encoder->Encodes() >= 3; }));
  encoder->hold_next_ms = 2500;
  const std::size_t held = encoder->Encodes();  // the index of the encode that is held up
  ASSERT_TRUE(WaitUntil([&] { return encoder->Encodes() >= held + 15; }, 60s));
  LogCapture log(LogLevel::Info);
  source->Stop();

  const std::vector<std::int64_t> pts = encoder->Pts();
  const std::vector<SteadyTimePoint> encoded = encoder->EncodedAt();
  // Frame numbers only rise, and every time is a frame's of the timeline.
  SkippedOnTheTimeline(pts);
  for (std::size_t k = held + 1; k < pts.size(); ++k) {
    // After the hold-up each frame stands for about when it went out; sent
    // back to back, the frames it owed would stand for up to 2.5 s before.
    const std::int64_t stands_for = time_zero_.load() + pts[k];
    EXPECT_GT(stands_for, SteadyTicks(encoded[k]) - 10'000'000) << "frame " << k << " went out late";
  }
  EXPECT_GE(pts[held + 1] - pts[held], 20'000'000) << "no frames were skipped";
  // Every frame number is either encoded or skipped.
  const std::uint64_t skipped = source->next_frame_number() - pts.size();
  EXPECT_EQ(log.Count(fmt::format(" skipped={}\n", skipped)), 1) << log.text();
}

TEST_F(CaptureSourceTest, ContinuesTheTimelineOfAnEarlierSource) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  std::atomic<std::int64_t> time_zero{0};
  auto source = MakeSource(encoder, 30, {.time_zero = &time_zero});
  source->Start(300);
  ASSERT_TRUE(capturer_->Fire(kCaptureStart));
  ASSERT_TRUE(WaitUntil([&] { return encoder->Encodes() >= 2; }));
  source->Stop();

  const std::vector<std::int64_t> pts = encoder->Pts();
  EXPECT_EQ(pts[0], 100'000'000);
  const std::uint64_t skipped = SkippedOnTheTimeline(pts, 300);
  // Frame 0 lies 10 s before the first encode.
  const std::int64_t first_encode = SteadyTicks(encoder->FirstEncode());
  EXPECT_LE(time_zero.load(), first_encode - 100'000'000);
  EXPECT_GT(time_zero.load(), first_encode - 100'000'000 - 5'000'000);
  EXPECT_GE(source->next_frame_number(), 300 + pts.size() + skipped);
}

TEST_F(CaptureSourceTest, PublishesEachUnitAfterTheKeyframeCallback) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  auto subscription = frames_.Subscribe(64, 0);
  std::vector<std::int64_t> queued_at_keyframe;
  auto source =
      MakeSource(encoder, 30, {.on_keyframe = [&] { queued_at_keyframe.push_back(subscription->FirstQueuedPts()); }});
  encoder->fail = true;
  LogCapture log(LogLevel::Warn);
  source->Start();
  ASSERT_TRUE(capturer_->Fire(kCaptureStart));
  ASSERT_TRUE(WaitUntil([&] { return encoder->Encodes() >= 2; }));
  encoder->fail = false;
  // More encodes may have begun, and failed, before the flag was cleared:
  // wait for the first unit published, however many failed before it.
  ASSERT_TRUE(WaitUntil([&] { return subscription->FirstQueuedPts() != -1; }));
  source->Stop();

  // The failed frames are not published, and their numbers are not used again.
  const auto first = subscription->PopFor(0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->keyframe);
  EXPECT_GE(first->pts, 2 * 333'333);
  EXPECT_EQ(queued_at_keyframe, (std::vector<std::int64_t>{-1}));  // nothing published yet
  EXPECT_GE(log.Count("Encode failed: fake failure"), 2);
}

TEST_F(CaptureSourceTest, StopBeforeAnyPictureEndsTheEncodeThread) {
  auto encoder = std::make_shared<FakeH264Encoder>();
  auto source = MakeSource(encoder);
  LogCapture log(LogLevel::Info);
  source->Start();
  source->Stop();
  source->Stop();
  EXPECT_FALSE(capturer_->Fire(kCaptureStart));  // the capturer was stopped
  EXPECT_EQ(encoder->Encodes(), 0u);
  EXPECT_EQ(log.Count("fake capture -> 64x36 GPU path"), 1) << log.text();
  EXPECT_EQ(log.Count("captured=0 encoded=0 repeated=0 dropped=0"), 1) << log.text();
}

TEST_F(CaptureSourceTest, ReportsWhetherTheCaptureLives) {
  auto source = MakeSource(std::make_shared<FakeH264Encoder>());
  EXPECT_TRUE(source->IsAlive());
  capturer_->is_alive = false;
  EXPECT_FALSE(source->IsAlive());
}

TEST_F(CaptureSourceTest, RefusesAFrameRateOfZero) {
  try {
    MakeSource(std::make_shared<FakeH264Encoder>(), 0);
    FAIL() << "constructed";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), testing::EndsWith("check failed: target_fps > 0 - target frame rate must be positive"));
  }
}

TEST_F(CaptureSourceTest, EncodesTwoSecondsWithLibx264AtAnEvenRate) {
  std::shared_ptr<encode::H264Encoder> encoder = Libx264Encoder(device_.get(), 320, 180, 1'000'000);
  auto capturer = std::make_unique<FakeCapturer>(*device_, 640, 360);
  FakeCapturer* fake = capturer.get();
  int keyframe_callbacks = 0;
  CaptureSource source(device_, std::move(capturer), encoder, encode::CreateVideoProcessor(device_.get(), 320, 180),
                       frames_, 30, {.on_keyframe = [&] {
                         ++keyframe_callbacks;
                         EXPECT_FALSE(encoder->sequence_header().empty());
                       }});
  auto subscription = frames_.Subscribe(256, 0);
  LogCapture log(LogLevel::Info);
  source.Start();
  // The encode loop starts with the first picture, after this.
  const SteadyTimePoint before_first_picture = SteadyClock::now();
  // Half a second of a changing picture at the capturer's pace, then nothing.
  std::thread capture([fake] {
    for (int i = 0; i < 15; ++i) {
      fake->Fire(kCaptureStart + i * 333'333, static_cast<std::uint8_t>(i * 8));
      std::this_thread::sleep_for(33ms);
    }
  });
  capture.join();
  // Two seconds of the timeline, however long a busy machine takes for them.
  constexpr std::size_t kUnits = 60;
  std::vector<daemon::FrameBus::Frame> units;
  while (units.size() < kUnits) {
    auto unit = subscription->PopFor(30'000);
    if (unit == nullptr) break;
    units.push_back(std::move(unit));
  }
  const SteadyTimePoint last_unit = SteadyClock::now();
  source.Stop();
  while (auto unit = subscription->PopFor(0)) units.push_back(std::move(unit));

  ASSERT_GE(units.size(), kUnits);
  // Each unit is a frame of the timeline, in order; a busy machine that held
  // the encode thread up may have skipped frame numbers.
  std::vector<std::int64_t> pts;
  for (const auto& unit : units) pts.push_back(unit->pts);
  SkippedOnTheTimeline(pts);
  EXPECT_EQ(units[0]->pts, 0);
  EXPECT_TRUE(units[0]->keyframe);
  EXPECT_GE(keyframe_callbacks, 1);
  // Paced by the clock: no frame goes out before its interval has begun, so
  // frame n took at least n - 1 intervals (however late a busy machine makes
  // it, it only ever makes it later).
  const std::int64_t last_taken = (units[kUnits - 1]->pts * 30 + 9'999'999) / 10'000'000;
  EXPECT_GE(last_unit - before_first_picture, std::chrono::nanoseconds((last_taken - 1) * 1'000'000'000 / 30));
  EXPECT_EQ(log.Count("fake capture -> 320x180 GPU path"), 1) << log.text();
  // The quiet time was encoded again and again.
  const std::string text = log.text();
  const std::size_t repeated_at = text.find("repeated=");
  ASSERT_NE(repeated_at, std::string::npos) << text;
  EXPECT_GE(std::stoi(text.substr(repeated_at + 9)), 25) << text;
}

TEST(KeyframeRequest, ReachesTheEncoderOnlyWhileItExists) {
  auto stream = std::make_shared<daemon::MediaStream>("sharing test", 30, 6000);
  auto encoder = std::make_shared<FakeH264Encoder>();
  stream->SetKeyframeRequester(KeyframeRequestFor(encoder));
  stream->RequestKeyframe();
  EXPECT_EQ(encoder->keyframe_requests.load(), 1);
  encoder.reset();
  stream->RequestKeyframe();  // after the share has gone: nothing (ASan watches)
}

}  // namespace
}  // namespace lomund::session
