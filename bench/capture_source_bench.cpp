// The capture source at 720p30 with libx264: how evenly its access units
// reach a bus subscriber while a 1920x1080 picture that changes every time
// arrives at 60 frames/s, as a busy screen does.
// Counters: interval_sigma_ms (standard deviation of the gaps between units),
// interval_max_ms (the longest gap), late_max_ms (the furthest a unit came
// after its place on the 30 frames/s schedule, counted from the first one)
// and frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "lomund/daemon/frame_bus.h"
#include "lomund/encode/h264_encoder.h"
#include "lomund/encode/video_processor.h"
#include "lomund/session/capture_source.h"
#include "lomund/test/fake_capturer.h"

namespace {

using namespace std::chrono;

constexpr int kSeconds = 10;
constexpr double kFrameMs = 1000.0 / 30;

void BM_CaptureSourcePublishJitter_720p30(benchmark::State& state) {
  for (auto _ : state) {
    const auto device = lomund::platform::gfx::CreateGraphicsDevice();
    lomund::encode::H264EncoderConfig config;
    config.width = 1280;
    config.height = 720;
    config.bitrate_bps = 6'000'000;
    config.device = device.get();
    auto capturer = std::make_unique<lomund::test::FakeCapturer>(*device, 1920, 1080);
    lomund::test::FakeCapturer* fake = capturer.get();
    lomund::daemon::FrameBus frames;
    lomund::session::CaptureSource source(device, std::move(capturer), lomund::encode::CreateH264Encoder(config),
                                          lomund::encode::CreateVideoProcessor(device.get(), 1280, 720), frames, 30);
    auto subscription = frames.Subscribe(4096, 0);
    std::atomic<bool> capturing{true};
    source.Start();
    std::thread screen([&] {
      for (int n = 0; capturing.load(); ++n) {
        const auto now = steady_clock::now();
        fake->Fire(duration_cast<nanoseconds>(now.time_since_epoch()).count() / 100, static_cast<std::uint8_t>(n));
        std::this_thread::sleep_until(now + microseconds(16'667));
      }
    });
    std::vector<steady_clock::time_point> arrivals;
    const auto end = steady_clock::now() + seconds(kSeconds + 1);
    while (steady_clock::now() < end) {
      if (subscription->PopFor(100) != nullptr) arrivals.push_back(steady_clock::now());
    }
    capturing = false;
    screen.join();
    source.Stop();

    double sum = 0, sum_squares = 0, longest = 0, latest = 0;
    for (std::size_t n = 1; n < arrivals.size(); ++n) {
      const double gap = duration<double, std::milli>(arrivals[n] - arrivals[n - 1]).count();
      sum += gap;
      sum_squares += gap * gap;
      longest = std::max(longest, gap);
      latest = std::max(latest, duration<double, std::milli>(arrivals[n] - arrivals[0]).count() - n * kFrameMs);
    }
    const double count = static_cast<double>(arrivals.size() - 1);
    state.counters["interval_sigma_ms"] = std::sqrt(std::max(0.0, sum_squares / count - (sum / count) * (sum / count)));
    state.counters["interval_max_ms"] = longest;
    state.counters["late_max_ms"] = latest;
    state.counters["frames"] = static_cast<double>(arrivals.size());
  }
}
BENCHMARK(BM_CaptureSourcePublishJitter_720p30)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
