// Glass to glass: a window shows a frame counter 60 times a second; a share
// captures it (1280x720, 30 frames/s) and a watch in the same process
// receives it over WebRTC through the local signal server (no ICE servers)
// and serves it on its own RTSP server. ffmpeg decodes the watch's URL as
// fast as pictures come; the counter read back from each picture, against
// the time the window drew it, is the lag from screen to decoded picture.
// In the same run a second ffmpeg decodes the sharer's own URL, so the
// WebRTC hop's cost is the difference. ffmpeg itself holds a few whole
// pictures, a number that changes from one start to the next even with its
// low-delay flags, so the same is measured with GStreamer passing decoded
// pictures on as they come. Needs a display, a sound server and a network
// namespace:
//   bench/on_display.sh build/release 1920x1080 bench/bench_viewing_glass [seconds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "counter_rig.h"
#include "process_cpu.h"

namespace {

using namespace lomund::bench;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kWarmUpSeconds = 5;

void Report(const char* name, const PictureReader& reader, std::int64_t from, std::int64_t to) {
  std::vector<double> lags;
  for (const Sample& sample : reader.Samples()) {
    if (sample.shown_ns >= from && sample.shown_ns < to) lags.push_back(sample.lag_ms);
  }
  const double seconds = static_cast<double>(to - from) / 1e9;
  if (lags.empty()) {
    fmt::print("{:<34} no counter read back ({} pictures in all)\n", name, reader.pictures());
    return;
  }
  fmt::print("{:<34} p50 {:6.1f} ms  p95 {:6.1f} ms  min {:6.1f}  max {:6.1f}  ({:.1f} pictures/s read)\n", name,
             Percentile(lags, 0.5), Percentile(lags, 0.95), Percentile(lags, 0.0), Percentile(lags, 1.0),
             static_cast<double>(lags.size()) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_viewing_glass [seconds]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    CounterWindow window(LOMUND_WINDOW_HELPER, kWidth, kHeight, 60);
    ShareAndWatch rig(window, kWidth, kHeight);
    PictureReader watched(FfmpegDecoder(rig.WatchUrl(), kWidth), window);
    PictureReader shared(FfmpegDecoder(rig.ShareUrl(), kWidth), window);
    PictureReader watched_gst(GstreamerDecoder(rig.WatchUrl("rtspt"), kWidth, kHeight, 0, false), window);
    PictureReader shared_gst(GstreamerDecoder(rig.ShareUrl("rtspt"), kWidth, kHeight, 0, false), window);
    for (const PictureReader* reader : {&watched, &shared, &watched_gst, &shared_gst}) {
      if (!WaitForSamples(*reader, 1, 60)) {
        fmt::print(stderr, "no counter came back ({} pictures)\n", reader->pictures());
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
    const std::string load_before = LoadAverage();
    const std::int64_t from = MonotonicNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::int64_t to = MonotonicNs();
    fmt::print("glass to glass, {}x{} window drawn at 60/s, shared at 30 frames/s, {} s; load average {} -> {}\n",
               kWidth, kHeight, seconds, load_before, LoadAverage());
    Report("watch (WebRTC, then RTSP), ffmpeg", watched, from, to);
    Report("share (its own RTSP), ffmpeg", shared, from, to);
    Report("watch, GStreamer", watched_gst, from, to);
    Report("share, GStreamer", shared_gst, from, to);
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_viewing_glass: {}\n", error.what());
    return 1;
  }
  return 0;
}
