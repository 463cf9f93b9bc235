#pragma once
// The helper's clicks (its --flash-click: one a second, each printed as
// "flash <ns>" with the CLOCK_MONOTONIC instant the sound server plays it)
// against the times a loopback capturer gives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "helper_process.h"
#include "lomund/capture/audio_capturer.h"

namespace lomund::capture {

// Runs `capturer` while `clicks` plays five clicks, then expects each click
// after the first to be heard (its first sample above half scale) within
// `bound_ms` of the instant it is played, and the middle of those offsets
// within `median_bound_ms`: sound timed a fixed amount early or late moves
// every click alike. Time runs on the steady clock, which is CLOCK_MONOTONIC.
// A slow sink is played by a test thread that a busy machine holds up by
// some milliseconds; sound timed by the wrong end of the sink is off by the
// whole of its lead, hundreds of milliseconds.
inline void ExpectClicksTimedAsPlayed(IAudioCapturer& capturer, test::HelperProcess& clicks, double bound_ms,
                                      double median_bound_ms) {
  const std::uint32_t channels = capturer.format().channels;
  const std::uint32_t rate = capturer.format().sample_rate;
  std::mutex mutex;
  std::vector<std::int64_t> heard;  // ns
  bool loud = false;
  capturer.Start([&](const AudioBuffer& buffer) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < buffer.frames; ++i) {
      const bool now_loud = std::abs(buffer.samples[i * channels]) > 0.5f;
      if (now_loud && !loud) {
        heard.push_back(buffer.timestamp * 100 + static_cast<std::int64_t>(i) * 1'000'000'000 / rate);
      }
      // A click is 10 ms long: quiet for a whole buffer ends it.
      if (now_loud) loud = true;
    }
    bool any = false;
    for (std::size_t i = 0; i < buffer.frames; ++i) any = any || std::abs(buffer.samples[i * channels]) > 0.5f;
    if (!any) loud = false;
  });
  std::vector<std::int64_t> played;
  while (played.size() < 5) {
    const std::string line = clicks.ReadLine(std::chrono::seconds(20));
    if (line.rfind("flash ", 0) == 0) played.push_back(std::stoll(line.substr(6)));
  }
  // The last one has been captured by the time the next is written.
  clicks.ReadLine(std::chrono::seconds(20));
  capturer.Stop();
  std::lock_guard lock(mutex);
  std::vector<double> offsets;
  for (std::size_t i = 1; i < played.size(); ++i) {
    const auto nearest = std::min_element(heard.begin(), heard.end(), [&](std::int64_t a, std::int64_t b) {
      return std::llabs(a - played[i]) < std::llabs(b - played[i]);
    });
    ASSERT_NE(nearest, heard.end()) << "no click heard";
    const double offset_ms = static_cast<double>(*nearest - played[i]) / 1e6;
    EXPECT_LT(std::abs(offset_ms), bound_ms) << "click " << i << " heard " << offset_ms << " ms from when it is played";
    offsets.push_back(offset_ms);
  }
  std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
  EXPECT_LT(std::abs(offsets[offsets.size() / 2]), median_bound_ms) << "clicks heard in the middle "
                                                                    << offsets[offsets.size() / 2] << " ms from when they are played";
}

}  // namespace lomund::capture
