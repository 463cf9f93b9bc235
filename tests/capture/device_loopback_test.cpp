// Whole-device loopback against the private PulseAudio of the test run. It
// hears everything played, so it runs alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "click_timing.h"
#include "helper_process.h"
#include "slow_sink.h"
#include "sound_probe.h"

namespace lomund::capture {
namespace {

using test::HelperProcess;

constexpr AudioFormat kWanted{48000, 2};

// Makes a sink the default for its lifetime.
class DefaultSink {
 public:
  explicit DefaultSink(const std::string& name) : before_(SlowSink::Output("pactl get-default-sink")) {
    if (before_.empty() || std::system(("pactl set-default-sink " + name).c_str()) != 0) {
      throw std::runtime_error("could not make " + name + " the default sink");
    }
  }
  ~DefaultSink() { std::system(("pactl set-default-sink " + before_).c_str()); }
  DefaultSink(const DefaultSink&) = delete;
  DefaultSink& operator=(const DefaultSink&) = delete;

 private:
  std::string before_;
};

TEST(Loopback, WholeDeviceHearsTheTone) {
  HelperProcess tone = HelperProcess::Helper({"--no-window", "--tone", "440"});
  auto capturer = CreateDeviceLoopbackCapturer(kWanted);
  EXPECT_EQ(capturer->format().sample_rate, 48000u);
  EXPECT_EQ(capturer->format().channels, 2u);
  EXPECT_FALSE(capturer->per_process());
  EXPECT_EQ(capturer->name(), "whole-device loopback");
  Recorder recorder;
  const std::vector<float> sound = recorder.Record(*capturer, 24000);
  ASSERT_GE(sound.size(), 24000u);
  EXPECT_GT(PowerShare(sound, 440), 0.8);
  EXPECT_LT(PowerShare(sound, 700), 0.01);
  EXPECT_TRUE(recorder.rising());
}

// A few seconds of a steady tone come through whole and in order, however the
// server splits them: each sample follows from the two before it as a sine
// does, which a piece lost, doubled or moved would break. Silence the server
// puts in when the player falls behind on a busy machine (exact zeros, after
// which the tone goes on) is no break of the capture's.
TEST(Loopback, WholeDeviceLosesNoSampleOfTheTone) {
  HelperProcess tone = HelperProcess::Helper({"--no-window", "--tone", "440"});
  auto capturer = CreateDeviceLoopbackCapturer(kWanted);
  Recorder recorder;
  const std::vector<float> sound = recorder.Record(*capturer, 3 * 48000);
  ASSERT_GE(sound.size(), 3u * 48000);
  const double coefficient = 2 * std::cos(2 * M_PI * 440 / 48000);
  std::size_t breaks = 0, first_break = 0, silent = 0;
  for (std::size_t i = 2; i < sound.size(); ++i) {
    if (sound[i] == 0.0f || sound[i - 1] == 0.0f || sound[i - 2] == 0.0f) {
      silent += sound[i] == 0.0f ? 1 : 0;
      continue;
    }
    const double predicted = coefficient * sound[i - 1] - sound[i - 2];
    if (std::abs(sound[i] - predicted) > 1e-3) {
      if (breaks == 0) first_break = i;
      ++breaks;
    }
  }
  EXPECT_EQ(breaks, 0u) << "the sine breaks first at sample " << first_break << " of " << sound.size();
  EXPECT_LT(silent, sound.size() / 10) << "the tone was hardly heard";
  EXPECT_TRUE(recorder.rising());
}

// The default sink renders about 341 ms ahead of playing and hands that to
// its monitor at once: the sound is still timed by when it is played, also
// while the capture starts and its stream has recorded less than the sink's
// lead.
TEST(Loopback, WholeDeviceIsTimedByWhenItsSoundIsPlayed) {
  SlowSink sink("lomund_slow_device");
  const DefaultSink made_default(sink.name());
  HelperProcess clicks = HelperProcess::Helper({"--no-window", "--flash-click"});
  auto capturer = CreateDeviceLoopbackCapturer(kWanted);
  ExpectClicksTimedAsPlayed(*capturer, clicks, 80, 20);
}

}  // namespace
}  // namespace lomund::capture
