// How far behind live a player that paces pictures by their timestamps runs
// once it has played for 10 s: GStreamer's rtspsrc over interleaved TCP,
// both tracks decoded, pictures written out by a sink with sync=true, joined
// 10 times to a running watch and 10 times to the running share it watches.
// A window draws a frame counter 60 times a second; the counter in each
// picture the sink renders, against the time the window drew it, is the lag.
// Each join's lag is the median over the pictures rendered between 9.5 s and
// 10.5 s after it started; the figure is the median over the joins, shown
// beside the lag of the first picture each join rendered. Measured
// with rtspsrc's own jitter buffer (2000 ms) and with none, so the part that
// priming adds shows on its own. Needs a display, a sound server and a
// network namespace:
//   bench/on_display.sh build/release 1920x1080 bench/bench_viewing_paced [joins]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "counter_rig.h"
#include "process_cpu.h"

namespace {

using namespace lomund::bench;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr std::int64_t kSecond = 1'000'000'000;

// One join's lags in ms: of the first picture it rendered, and 10 s in.
struct Join {
  std::optional<double> first;
  std::optional<double> ten_seconds;
};

Join PlayForTenSeconds(const CounterWindow& window, const std::string& url, int latency_ms) {
  PictureReader player(GstreamerDecoder(url, kWidth, kHeight, latency_ms, true), window);
  std::this_thread::sleep_for(10600ms);
  const std::vector<Sample> samples = player.Samples();
  Join join;
  if (!samples.empty()) join.first = samples.front().lag_ms;
  std::vector<double> lags;
  for (const Sample& sample : samples) {
    const std::int64_t age = sample.shown_ns - player.started_ns();
    if (age >= 9 * kSecond + kSecond / 2 && age < 10 * kSecond + kSecond / 2) lags.push_back(sample.lag_ms);
  }
  if (!lags.empty()) join.ten_seconds = Percentile(lags, 0.5);
  return join;
}

void Report(const std::string& name, const std::vector<Join>& joins) {
  std::vector<double> first, ten_seconds;
  for (const Join& join : joins) {
    if (join.first) first.push_back(*join.first);
    if (join.ten_seconds) ten_seconds.push_back(*join.ten_seconds);
  }
  if (ten_seconds.empty()) {
    fmt::print("{:<32} no join rendered a counter 10 s in\n", name);
    return;
  }
  fmt::print("{:<32} 10 s in: p50 {:7.1f} ms  min {:7.1f}  max {:7.1f} ({} of {} joins); first picture p50 {:7.1f} ms\n",
             name, Percentile(ten_seconds, 0.5), Percentile(ten_seconds, 0.0), Percentile(ten_seconds, 1.0),
             ten_seconds.size(), joins.size(), Percentile(first, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const int joins = argc > 1 ? std::atoi(argv[1]) : 10;
  if (joins <= 0) {
    std::fprintf(stderr, "usage: bench_viewing_paced [joins]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    CounterWindow window(LOMUND_WINDOW_HELPER, kWidth, kHeight, 60);
    ShareAndWatch rig(window, kWidth, kHeight);
    {
      // The watch is running once the sharer's pictures reach a player.
      PictureReader first(FfmpegDecoder(rig.WatchUrl(), kWidth), window);
      if (!WaitForSamples(first, 1, 60)) {
        fmt::print(stderr, "the watch showed no counter ({} pictures)\n", first.pictures());
        return 1;
      }
    }
    std::this_thread::sleep_for(3s);
    fmt::print("paced player 10 s after joining, {}x{} at 30 frames/s, {} joins each; load average {}\n", kWidth,
               kHeight, joins, LoadAverage());
    for (const int latency : {2000, 0}) {
      std::vector<Join> watch, share;
      for (int i = 0; i < joins; ++i) {
        watch.push_back(PlayForTenSeconds(window, rig.WatchUrl("rtspt"), latency));
        share.push_back(PlayForTenSeconds(window, rig.ShareUrl("rtspt"), latency));
      }
      Report(fmt::format("watch, rtspsrc latency={}", latency), watch);
      Report(fmt::format("share, rtspsrc latency={}", latency), share);
    }
    fmt::print("load average at the end {}\n", LoadAverage());
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_viewing_paced: {}\n", error.what());
    return 1;
  }
  return 0;
}
