// Whole-device loopback against the private PulseAudio of the test run. It
// hears everything played, so it runs alone.

#include <gtest/gtest.h>

#include "helper_process.h"
#include "sound_probe.h"

namespace lomund::capture {
namespace {

using test::HelperProcess;

constexpr AudioFormat kWanted{48000, 2};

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

}  // namespace
}  // namespace lomund::capture
