// Sound against picture, end to end: a helper window flashes white and
// clicks at the same instant once a second (the click timed by when the
// sound server plays it, a white bar wiping in across the middle of the
// window from that instant); a share captures both (1280x720, 30 frames/s,
// the whole sound device) and a watch in the same process receives them over
// WebRTC through the local signal server and serves them on its own RTSP
// server. ffmpeg and GStreamer each play the watch's URL for the given time
// (default 60 s); in each player's presentation timestamps the flash is
// found from the brightness of the bar's strip (the wipe, even over a known
// time, places it between pictures) and the click from the sound's peak
// level in 1 ms steps. The offset is click minus flash: positive when the
// sound comes after the picture. GStreamer plays twice: as it does by
// default, timing packets by their arrival, and with timestamps from the RTP
// times alone, as ffmpeg does. ffmpeg and GStreamer also play the share's own
// URL, so that what the WebRTC hop adds shows. Also shown: the offset to the
// first picture that is more than half bright, which carries the capture's
// own spacing of 33 ms. Needs a display, a sound server and a network
// namespace:
//   bench/on_display.sh build/release 1920x1080 bench/bench_av_offset [seconds]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "counter_rig.h"
#include "lomund/test/flash_click.h"
#include "process_cpu.h"

namespace {

using namespace lomund::bench;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kWarmUpSeconds = 8;
// The flash's strip, less a margin above and below where the encoder blurs.
constexpr lomund::test::FlashStrip kStrip = lomund::test::FlashStripOf(kWidth, kHeight);
constexpr int kMargin = 10;
// A click's onset: the first 1 ms whose peak passes this level (the click
// peaks at 0.8, about -2 dB; silence elsewhere).
constexpr double kClickPeakDb = -12.0;
// Onsets closer than this belong to the same flash or click.
constexpr double kMinGapSeconds = 0.5;

// One measurement in a player's presentation time (seconds).
struct Point {
  double time = 0;
  double value = 0;
};

struct Trace {
  std::vector<Point> luma;  // mean brightness of the picture's middle
  std::vector<Point> peak;  // peak level of each 1 ms of sound, dB
};

// The helper window, its "flash" lines read and counted.
class FlashWindow {
 public:
  FlashWindow()
      : helper_({LOMUND_WINDOW_HELPER, "--title", "Flash", "--size", fmt::format("{}x{}", kWidth, kHeight), "--color",
                 "000000", "--flash-click"},
                true),
        window_(ReadHelperWindow(helper_)),
        reader_([this] { ReadLines(); }) {}
  ~FlashWindow() {
    stop_ = true;
    reader_.join();
  }
  std::uint32_t window() const { return window_; }
  int flashes() const { return flashes_.load(); }

 private:
  void ReadLines() {
    char buffer[1024];
    while (!stop_) {
      const ssize_t got = ReadSome(helper_.output(), buffer, sizeof buffer, 100);
      if (got == 0) return;
      for (ssize_t i = 0; i < got; ++i) flashes_ += buffer[i] == '\n' ? 1 : 0;
    }
  }

  PipedProcess helper_;
  std::uint32_t window_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flashes_{0};
  std::thread reader_;
};

// Runs a shell command line, its output into `output`; its exit status.
int Run(const std::string& command, const std::filesystem::path& output) {
  return std::system((command + " >" + output.string() + " 2>&1").c_str());
}

// ffmpeg's "metadata=mode=print" lines: "frame:N pts:P pts_time:T" followed
// by "key=value".
std::vector<Point> ReadFfmpegMetadata(const std::filesystem::path& file) {
  std::vector<Point> points;
  std::ifstream in(file);
  std::string line;
  double time = 0;
  bool timed = false;  // a frame line came, its value has not
  while (std::getline(in, line)) {
    if (const auto at = line.find("pts_time:"); at != std::string::npos) {
      time = std::strtod(line.c_str() + at + 9, nullptr);
      timed = true;
    } else if (const auto equals = line.find('='); equals != std::string::npos && timed) {
      const std::string value = line.substr(equals + 1);
      points.push_back({time, value == "-inf" ? -200.0 : std::strtod(value.c_str(), nullptr)});
      timed = false;
    }
  }
  return points;
}

// ffmpeg as a player: rtsp over TCP, both tracks decoded.
Trace PlayWithFfmpeg(const std::string& url, int seconds, const std::filesystem::path& dir) {
  const auto video = dir / "ffmpeg-video.txt";
  const auto audio = dir / "ffmpeg-audio.txt";
  const std::string graph = fmt::format(
      "[0:v]crop={}:{}:{}:{},signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file={}[v];"
      "[0:a]aformat=sample_fmts=flt,asetnsamples=n=48:p=0,"
      "astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=Peak_level,"
      "ametadata=mode=print:key=lavfi.astats.Overall.Peak_level:file={}[a]",
      kStrip.width, kStrip.height - 2 * kMargin, kStrip.x, kStrip.y + kMargin, video.string(), audio.string());
  const int status = Run(fmt::format("timeout {} ffmpeg -hide_banner -nostdin -v error -rtsp_transport tcp -i '{}' "
                                     "-t {} -filter_complex '{}' -map '[v]' -map '[a]' -f null -",
                                     seconds + 60, url, seconds, graph),
                         dir / "ffmpeg.log");
  if (status != 0) fmt::print(stderr, "ffmpeg ended with {}; see {}\n", status, (dir / "ffmpeg.log").string());
  return {ReadFfmpegMetadata(video), ReadFfmpegMetadata(audio)};
}

// A field "name=(type)value" of a GStreamer message line.
std::optional<double> Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=(");
  if (at == std::string::npos) return std::nullopt;
  const auto value = line.find(')', at);
  if (value == std::string::npos) return std::nullopt;
  const char* text = line.c_str() + value + 1;
  if (*text == '<' || *text == '{') ++text;  // a list: its first value
  while (*text == ' ') ++text;
  if (std::string_view(text).starts_with("-inf")) return -200.0;
  return std::strtod(text, nullptr);
}

// GStreamer as a player: rtspsrc with no jitter buffer delay, each track
// paced by its timestamps. rtspsrc's own timing of packets by their arrival
// (its default), or timestamps from RTP times alone (`rtp_times`).
Trace PlayWithGstreamer(const std::string& url, int seconds, const std::filesystem::path& dir, bool rtp_times) {
  const auto messages = dir / "gstreamer.txt";
  Run(fmt::format("timeout -s INT {} gst-launch-1.0 -e -m rtspsrc location='{}' protocols=tcp latency=0 {} name=src "
                  "src. ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! videocrop left={} right={} top={} "
                  "bottom={} ! videoanalyse ! fakesink sync=true "
                  "src. ! rtpmp4gdepay ! aacparse ! avdec_aac ! audioconvert ! level interval=1000000 ! "
                  "fakesink sync=true",
                  seconds, url, rtp_times ? "buffer-mode=none" : "", kStrip.x, kWidth - kStrip.x - kStrip.width, kStrip.y + kMargin,
                  kHeight - kStrip.y - kStrip.height + kMargin),
      messages);
  Trace trace;
  std::ifstream in(messages);
  std::string line;
  while (std::getline(in, line)) {
    const auto time = Field(line, "running-time");
    if (!time) continue;
    if (const auto luma = Field(line, "luma-average")) trace.luma.push_back({*time / 1e9, *luma});
    if (const auto peak = Field(line, "peak")) trace.peak.push_back({*time / 1e9, *peak});
  }
  return trace;
}

struct Flash {
  double onset = 0;   // from the wipe, between pictures
  double bright = 0;  // the first picture more than half bright
};

// Each flash in the pictures (the mean brightness of the strip): a rise from
// the dark level, scaled between the picture before it and the brightest of
// the flash, so that each picture during the wipe gives the onset as its
// time less the part of the wipe it shows; the median of those.
std::vector<Flash> FindFlashes(const std::vector<Point>& luma) {
  std::vector<Flash> flashes;
  if (luma.size() < 10) return flashes;
  std::vector<double> levels;
  for (const Point& point : luma) levels.push_back(point.value);
  const double dark = Percentile(levels, 0.05);
  const double threshold = dark + (Percentile(levels, 0.95) - dark) * 0.05;
  if (threshold <= dark) return flashes;
  const double ramp = static_cast<double>(lomund::test::kFlashRampNs) / 1e9;
  const double hold = static_cast<double>(lomund::test::kFlashHoldNs) / 1e9;
  double last = -1e9;
  for (std::size_t i = 1; i < luma.size(); ++i) {
    if (luma[i - 1].value >= threshold || luma[i].value < threshold || luma[i].time - last < kMinGapSeconds) continue;
    last = luma[i].time;
    const double before = luma[i - 1].value;
    double top = before;
    for (std::size_t j = i; j < luma.size() && luma[j].time - luma[i].time < ramp + hold / 2; ++j) {
      top = std::max(top, luma[j].value);
    }
    std::vector<double> onsets;
    Flash flash;
    for (std::size_t j = i; j < luma.size() && luma[j].time - luma[i].time < ramp; ++j) {
      const double part = (luma[j].value - before) / (top - before);
      if (part > 0.03 && part < 0.97) onsets.push_back(luma[j].time - part * ramp);
      if (part > 0.5 && flash.bright == 0) flash.bright = luma[j].time;
    }
    // A wipe seen only once it was over (pictures lost) places nothing.
    if (onsets.empty()) continue;
    flash.onset = Percentile(onsets, 0.5);
    flashes.push_back(flash);
  }
  return flashes;
}

std::vector<double> FindClicks(const std::vector<Point>& peak) {
  std::vector<double> clicks;
  double last = -1e9;
  for (const Point& point : peak) {
    if (point.value < kClickPeakDb) continue;
    if (point.time - last >= kMinGapSeconds) clicks.push_back(point.time);
    last = point.time;
  }
  return clicks;
}

// False when nothing could be paired.
bool Report(const std::string& name, const Trace& trace) {
  const std::vector<Flash> flashes = FindFlashes(trace.luma);
  const std::vector<double> clicks = FindClicks(trace.peak);
  std::vector<double> offsets, to_bright, magnitudes;
  for (const double click : clicks) {
    const Flash* nearest = nullptr;
    for (const Flash& flash : flashes) {
      if (nearest == nullptr || std::abs(flash.onset - click) < std::abs(nearest->onset - click)) nearest = &flash;
    }
    if (nearest == nullptr || std::abs(nearest->onset - click) > 0.3) continue;
    offsets.push_back((click - nearest->onset) * 1000);
    magnitudes.push_back(std::abs(offsets.back()));
    if (nearest->bright > 0) to_bright.push_back((click - nearest->bright) * 1000);
  }
  if (offsets.empty()) {
    fmt::print("{:<28} no flash and click paired ({} pictures, {} flashes; {} sound steps, {} clicks)\n", name,
               trace.luma.size(), flashes.size(), trace.peak.size(), clicks.size());
    return false;
  }
  fmt::print(
      "{:<28} click - flash p50 {:+6.1f} ms  p95 |offset| {:5.1f} ms  min {:+6.1f}  max {:+6.1f}  ({} pairs of {} "
      "flashes, {} clicks); to the first bright picture p50 {:+6.1f} ms\n",
      name, Percentile(offsets, 0.5), Percentile(magnitudes, 0.95), Percentile(offsets, 0.0), Percentile(offsets, 1.0),
      offsets.size(), flashes.size(), clicks.size(), Percentile(to_bright, 0.5));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_av_offset [seconds]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    char pattern[] = "/tmp/lomund-av-offset.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    const std::filesystem::path dir = pattern;
    FlashWindow window;
    ShareAndWatch rig(window.window(), kWidth, kHeight);
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
    const std::string load_before = LoadAverage();
    // The watch as the figure; the share's own URL beside it, so that what
    // the WebRTC hop adds shows.
    using Play = std::function<Trace(const std::filesystem::path&)>;
    const std::vector<std::pair<std::string, Play>> players = {
        {"watch, ffmpeg", [&](const auto& folder) { return PlayWithFfmpeg(rig.WatchUrl(), seconds, folder); }},
        {"watch, GStreamer",
         [&](const auto& folder) { return PlayWithGstreamer(rig.WatchUrl("rtspt"), seconds, folder, false); }},
        {"watch, GStreamer, RTP times",
         [&](const auto& folder) { return PlayWithGstreamer(rig.WatchUrl("rtspt"), seconds, folder, true); }},
        {"share, ffmpeg", [&](const auto& folder) { return PlayWithFfmpeg(rig.ShareUrl(), seconds, folder); }},
        {"share, GStreamer",
         [&](const auto& folder) { return PlayWithGstreamer(rig.ShareUrl("rtspt"), seconds, folder, false); }},
    };
    std::vector<std::future<Trace>> traces;
    for (std::size_t i = 0; i < players.size(); ++i) {
      const auto folder = dir / std::to_string(i);
      std::filesystem::create_directory(folder);
      traces.push_back(std::async(std::launch::async, players[i].second, folder));
    }
    std::vector<Trace> played;
    for (auto& trace : traces) played.push_back(trace.get());
    fmt::print("click against flash, {}x{} at 30 frames/s, {} s, {} flashes drawn; load average {} -> {}\n", kWidth,
               kHeight, seconds, window.flashes(), load_before, LoadAverage());
    bool paired = true;
    for (std::size_t i = 0; i < players.size(); ++i) paired = Report(players[i].first, played[i]) && paired;
    if (paired) {
      std::filesystem::remove_all(dir);
    } else {
      fmt::print("the players' output is kept in {}\n", dir.string());
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_av_offset: {}\n", error.what());
    return 1;
  }
  return 0;
}
