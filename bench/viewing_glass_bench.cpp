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
// pictures on as they come. The anchor runs beside them on the same window:
// ffmpeg's x11grab at 30 frames/s into libx264 (veryfast, zero latency,
// 6 Mbit/s) sent as RTP over UDP, once to each decoder. The share marks each
// picture's hops (lomund/frame_trace.h), and their times are shown after the
// lags. Needs a display, a sound server and a network namespace:
//   bench/on_display.sh build/release 1920x1080 bench/bench_viewing_glass [seconds]

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "counter_rig.h"
#include "hop_trace.h"
#include "process_cpu.h"

namespace {

using namespace lomund::bench;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kWarmUpSeconds = 5;

// ffmpeg grabbing the window and sending it as RTP to a local port; the
// stream's SDP is written to `sdp_path` once ffmpeg runs.
std::vector<std::string> AnchorSender(const std::string& sdp_path, std::uint32_t window, int port) {
  const char* display = std::getenv("DISPLAY");
  return {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f", "x11grab", "-window_id", std::to_string(window),
          "-framerate", "30", "-draw_mouse", "0", "-i", display ? display : ":0", "-c:v", "libx264", "-preset",
          "veryfast", "-tune", "zerolatency", "-b:v", "6M", "-maxrate", "6M", "-bufsize", "6M", "-g", "60",
          "-pix_fmt", "yuv420p", "-f", "rtp", "-sdp_file", sdp_path, "rtp://127.0.0.1:" + std::to_string(port)};
}

bool WaitForFile(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Report(const char* name, const PictureReader& reader, std::int64_t from, std::int64_t to) {
  std::vector<double> lags;
  for (const Sample& sample : reader.Samples()) {
    if (sample.shown_ns >= from && sample.shown_ns < to) lags.push_back(sample.lag_ms);
  }
  const double seconds = static_cast<double>(to - from) / 1e9;
  if (lags.empty()) {
    fmt::print("{:<36} no counter read back ({} pictures in all)\n", name, reader.pictures());
    return;
  }
  fmt::print("{:<36} p50 {:6.1f} ms  p95 {:6.1f} ms  min {:6.1f}  max {:6.1f}  ({:.1f} pictures/s read)\n", name,
             Percentile(lags, 0.5), Percentile(lags, 0.95), Percentile(lags, 0.0), Percentile(lags, 1.0),
             static_cast<double>(lags.size()) / seconds);
}

void ReportHops(const HopTrace& trace, const CounterWindow& window, std::int64_t from, std::int64_t to) {
  fmt::print("the share's hops:\n");
  double sum = 0;
  for (const HopTrace::HopTimes& hop : trace.Hops(window, from, to)) {
    const double p50 = Percentile(hop.ms, 0.5);
    sum += p50;
    fmt::print("  {:<34} p50 {:6.2f} ms  p95 {:6.2f} ms  ({} times)\n", hop.name, p50, Percentile(hop.ms, 0.95),
               hop.ms.size());
  }
  fmt::print("  {:<34} {:6.2f} ms\n", "sum of the p50s", sum);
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
    char folder_template[] = "/tmp/glass-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) throw std::runtime_error("no temporary folder");
    const std::filesystem::path folder = folder_template;
    HopTrace trace;
    CounterWindow window(LOMUND_WINDOW_HELPER, kWidth, kHeight, 60);
    ShareAndWatch rig(window, kWidth, kHeight);
    PictureReader watched(FfmpegDecoder(rig.WatchUrl(), kWidth), window);
    PictureReader shared(FfmpegDecoder(rig.ShareUrl(), kWidth), window);
    PictureReader watched_gst(GstreamerDecoder(rig.WatchUrl("rtspt"), kWidth, kHeight, 0, false), window);
    PictureReader shared_gst(GstreamerDecoder(rig.ShareUrl("rtspt"), kWidth, kHeight, 0, false), window);
    const std::string anchor_sdp = folder / "anchor.sdp";
    const int anchor_port = 25004, anchor_gst_port = 25006;
    PipedProcess anchor_sender(AnchorSender(anchor_sdp, window.window(), anchor_port), false);
    PipedProcess anchor_gst_sender(AnchorSender(folder / "unused.sdp", window.window(), anchor_gst_port), false);
    if (!WaitForFile(anchor_sdp, 20)) throw std::runtime_error("ffmpeg wrote no SDP");
    PictureReader anchor(FfmpegSdpDecoder(anchor_sdp, kWidth), window);
    PictureReader anchor_gst(GstreamerUdpDecoder(anchor_gst_port, kWidth, kHeight), window);
    for (const PictureReader* reader : {&watched, &shared, &watched_gst, &shared_gst, &anchor, &anchor_gst}) {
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
    Report("anchor (ffmpeg, RTP/UDP), ffmpeg", anchor, from, to);
    Report("anchor, GStreamer", anchor_gst, from, to);
    ReportHops(trace, window, from, to);
    std::filesystem::remove_all(folder);
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_viewing_glass: {}\n", error.what());
    return 1;
  }
  return 0;
}
