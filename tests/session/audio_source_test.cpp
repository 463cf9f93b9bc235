// The audio source on a fake capturer and a recording fake encoder: time 0,
// early buffers, the mono mix, publishing, draining, failures and checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lomund/session/audio_source.h"
#include "lomund/test/log_capture.h"

namespace lomund::session {
namespace {

using lomund::test::LogCapture;

// Start only stores the callback and Stop clears it, so a Deliver after Stop reaches nothing.
// Deliver runs synchronously on the caller's thread.
class FakeAudioCapturer final : public capture::IAudioCapturer {
 public:
  explicit FakeAudioCapturer(capture::AudioFormat format) : format_(format) {}

  // Hands one buffer to the callback, as the capture thread would.
  void Deliver(std::int64_t timestamp, const std::vector<float>& samples) {
    // The frame count is samples / channels: 4 stereo samples give 2 frames.
    if (callback_) callback_({samples.data(), samples.size() / format_.channels, timestamp, false});
  }

  void Start(AudioCallback callback) override { callback_ = std::move(callback); }
  void Stop() override { callback_ = nullptr; }
  const capture::AudioFormat& format() const override { return format_; }
  bool per_process() const override { return false; }
  const std::string& name() const override { return name_; }

 private:
  capture::AudioFormat format_;
  std::string name_ = "fake loopback";
  AudioCallback callback_;
};

// Keeps a copy of the pts and the interleaved samples of one Encode call. The defaulted == lets
// whole vectors be compared.
struct EncodeCall {
  std::int64_t pts;
  std::vector<float> samples;
  bool operator==(const EncodeCall&) const = default;
};

// Gives one unit per call, at the time it was given; the drain gives one more.
class RecordingAacEncoder final : public encode::AacEncoder {
 public:
  // calls_ refers to the test's vector, which must outlive the encoder.
  RecordingAacEncoder(std::uint32_t rate, std::uint32_t channels, std::vector<EncodeCall>& calls)
      : rate_(rate), channels_(channels), calls_(calls) {}

  bool fail = false;

  void Encode(std::span<const float> interleaved, std::int64_t pts,
              std::vector<encode::EncodedAudioFrame>& out) override {
    // The call is recorded before the throw, so a failed encode still shows up in calls.
    calls_.push_back({pts, {interleaved.begin(), interleaved.end()}});
    if (fail) throw std::runtime_error("fake encode failure");
    out.push_back({{0x21, 0x10}, pts, 213'333, {}});
  }
  // The drained unit carries pts -1, which the tests expect as the last unit on the bus.
  void Drain(std::vector<encode::EncodedAudioFrame>& out) override { out.push_back({{0x21, 0x10}, -1, 213'333, {}}); }
  std::span<const std::uint8_t> audio_specific_config() const override { return {}; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::uint32_t channels() const override { return channels_; }
  std::uint32_t bitrate_bps() const override { return 128000; }
  const std::string& name() const override { return name_; }

 private:
  std::uint32_t rate_;
  std::uint32_t channels_;
  std::vector<EncodeCall>& calls_;
  std::string name_ = "fake aac";
};

struct Delivery {
  std::int64_t timestamp;
  std::vector<float> samples;
  // When set, this value is written into the time-0 cell just before the buffer is delivered.
  std::optional<std::int64_t> time_zero_before;  // stored into the cell first
};

struct Row {
  const char* name;
  std::uint32_t channels;
  bool mono;
  bool with_time_zero;
  std::vector<Delivery> deliveries;
  std::vector<EncodeCall> encodes;
  // Exact text that must appear once in the log at Stop.
  std::string counters;  // the stop line
};

TEST(AudioSource, StampsMixesAndDropsAsTheTableSays) {
  const std::vector<float> stereo = {0.1f, 0.2f, 0.3f, 0.4f};
  // Row 1 drops buffer 1000 while the cell is still 0, and 1500 - 500 gives pts 1000. At 2000 the
  // fixed origin 500 gives 1500, ignoring the later 9000. Row 2 gives 6000 - 5000 = 1000, drops
  // 4000 as before the origin, and gives 7000 → 2000. In the mono row, pairs (0.5, -0.5) and
  // (0.25, 0.75) average to 0 and 0.5, written to both channels. In each row au counts the encoded
  // units plus the drained one.
  const Row rows[] = {
      {"early until the video has time 0; the origin is fixed once",
       2, false, true,
       {{1'000, stereo, std::nullopt}, {1'500, stereo, 500}, {2'000, stereo, 9'000}},
       {{1'000, stereo}, {1'500, stereo}},
       "buffers=3 au=3 dropped_early=1"},
      {"before the origin even after anchoring",
       2, false, true,
       {{6'000, stereo, 5'000}, {4'000, stereo, std::nullopt}, {7'000, stereo, std::nullopt}},
       {{1'000, stereo}, {2'000, stereo}},
       "buffers=3 au=3 dropped_early=1"},
      {"an empty buffer is not even counted",
       2, false, true,
       {{6'000, {}, 5'000}, {7'000, stereo, std::nullopt}},
       {{2'000, stereo}},
       "buffers=1 au=2 dropped_early=0"},
      {"without a time-0 cell the first buffer is time 0",
       2, false, false,
       {{70'000, stereo, std::nullopt}, {90'000, stereo, std::nullopt}},
       {{0, stereo}, {20'000, stereo}},
       "buffers=2 au=3 dropped_early=0"},
      {"mono on two channels",
       2, true, false,
       {{1, {0.5f, -0.5f, 0.25f, 0.75f}, std::nullopt}},
       {{0, {0.0f, 0.0f, 0.5f, 0.5f}}},
       "buffers=1 au=2 dropped_early=0"},
      {"mono on one channel passes the samples",
       1, true, false,
       {{1, {0.5f, -0.5f, 0.25f}, std::nullopt}},
       {{0, {0.5f, -0.5f, 0.25f}}},
       "buffers=1 au=2 dropped_early=0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const capture::AudioFormat format{48000, row.channels};
    auto capturer = std::make_unique<FakeAudioCapturer>(format);
    FakeAudioCapturer* fake = capturer.get();
    std::vector<EncodeCall> calls;
    daemon::AudioBus bus;
    auto subscription = bus.Subscribe(64, -1);
    // Starts at 0, which the first row treats as no time 0 yet.
    std::atomic<std::int64_t> cell{0};
    AudioSource source(std::move(capturer), std::make_unique<RecordingAacEncoder>(48000, row.channels, calls), bus,
                       {.time_zero = row.with_time_zero ? &cell : nullptr, .mono = row.mono});
    source.Start();
    for (const Delivery& delivery : row.deliveries) {
      if (delivery.time_zero_before) cell = *delivery.time_zero_before;
      fake->Deliver(delivery.timestamp, delivery.samples);
    }
    // Capture begins just before Stop, so the stop line is counted exactly once.
    LogCapture log(LogLevel::Info);
    source.Stop();

    EXPECT_EQ(calls, row.encodes);
    EXPECT_EQ(log.Count(row.counters), 1) << log.text();
    std::vector<std::int64_t> published;
    while (auto unit = subscription->TryPop()) published.push_back(unit->pts);
    std::vector<std::int64_t> expected;
    for (const EncodeCall& call : row.encodes) expected.push_back(call.pts);
    // Every encoded pts comes out in order, followed by the drained unit.
    expected.push_back(-1);  // the drained unit
    EXPECT_EQ(published, expected);
  }
}

TEST(AudioSource, AFailedEncodeLosesOnlyItsBuffer) {
  auto capturer = std::make_unique<FakeAudioCapturer>(capture::AudioFormat{48000, 2});
  FakeAudioCapturer* fake = capturer.get();
  std::vector<EncodeCall> calls;
  auto encoder = std::make_unique<RecordingAacEncoder>(48000, 2, calls);
  RecordingAacEncoder* recording = encoder.get();
  daemon::AudioBus bus;
  auto subscription = bus.Subscribe(64, -1);
  AudioSource source(std::move(capturer), std::move(encoder), bus);
  LogCapture log(LogLevel::Info);
  source.Start();
  // Only the first buffer's encode throws. The second must still be encoded and published, and
  // buffers=2 counts both.
  recording->fail = true;
  fake->Deliver(100, {0.1f, 0.1f});
  recording->fail = false;
  fake->Deliver(200, {0.1f, 0.1f});
  source.Stop();
  EXPECT_EQ(log.Count("Encode failed: fake encode failure"), 1) << log.text();
  EXPECT_EQ(log.Count("buffers=2 au=2 dropped_early=0"), 1) << log.text();
  ASSERT_NE(subscription->TryPop(), nullptr);
}

TEST(AudioSource, StopsOnceAndNotBeforeStart) {
  std::vector<EncodeCall> calls;
  daemon::AudioBus bus;
  auto subscription = bus.Subscribe(64, -1);
  LogCapture log(LogLevel::Info);
  {
    // A source stopped without Start must log no counters line and drain nothing. The single
    // "buffers=" line and single unit below come from the started source.
    AudioSource idle(std::make_unique<FakeAudioCapturer>(capture::AudioFormat{48000, 2}),
                     std::make_unique<RecordingAacEncoder>(48000, 2, calls), bus);
    idle.Stop();
  }
  auto capturer = std::make_unique<FakeAudioCapturer>(capture::AudioFormat{48000, 2});
  FakeAudioCapturer* fake = capturer.get();
  AudioSource source(std::move(capturer), std::make_unique<RecordingAacEncoder>(48000, 2, calls), bus);
  source.Start();
  source.Stop();
  // A second Stop must neither log again nor drain a second unit.
  source.Stop();
  fake->Deliver(100, {0.1f, 0.1f});  // the capturer was stopped: nothing arrives
  EXPECT_EQ(log.Count("buffers="), 1) << log.text();
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(subscription->TryPop(), nullptr);  // the one drained unit
  EXPECT_EQ(subscription->TryPop(), nullptr);
}

TEST(AudioSource, ChecksWhatItIsGiven) {
  std::vector<EncodeCall> calls;
  daemon::AudioBus bus;
  // Returns the constructor's error text, or "(no error)" when it throws nothing. Only the ending
  // is matched, since the text carries a prefix.
  const auto error_of = [&](std::unique_ptr<capture::IAudioCapturer> capturer,
                            std::unique_ptr<encode::AacEncoder> encoder) -> std::string {
    try {
      AudioSource source(std::move(capturer), std::move(encoder), bus);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  };
  const capture::AudioFormat format{48000, 2};
  EXPECT_THAT(error_of(nullptr, std::make_unique<RecordingAacEncoder>(48000, 2, calls)),
              testing::EndsWith("check failed: capturer_ != nullptr - an audio source needs a capturer"));
  EXPECT_THAT(error_of(std::make_unique<FakeAudioCapturer>(format), nullptr),
              testing::EndsWith("check failed: encoder_ != nullptr - an audio source needs an encoder"));
  // A capture of 48000 Hz / 2 ch against an encoder of 44100 Hz / 1 ch must be refused, and the
  // message names both formats.
  EXPECT_THAT(error_of(std::make_unique<FakeAudioCapturer>(format),
                       std::make_unique<RecordingAacEncoder>(44100, 1, calls)),
              testing::EndsWith("check failed: capturer_->format().sample_rate == encoder_->sample_rate() && "
                                "capturer_->format().channels == encoder_->channels() - capture is 48000 Hz / 2 ch "
                                "but the encoder is 44100 Hz / 1 ch"));
}

}  // namespace
}  // namespace lomund::session
