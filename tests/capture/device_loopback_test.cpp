// Whole-device loopback against the private PulseAudio of the test run. It
// hears everything played, so it runs alone.

#include <gtest/gtest.h>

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
