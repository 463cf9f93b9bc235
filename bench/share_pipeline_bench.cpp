// The share pipeline's CPU beside ffmpeg doing the same work and beside
// libx264 alone: a 1920x1080 X screen with a bar moving across it, redrawn 30
// and then 60 times a second, and a tone playing, to 1280x720 H.264 at 30
// frames/s and 6 Mbit/s (libx264, veryfast, zero latency) and AAC at
// 128 kbit/s. Ours: the monitor capturer (at the share's 30 frames/s), the
// video processor, the capture source and the audio source publishing into a
// stream, one subscriber taking every unit. ffmpeg: x11grab and pulse, the
// scale filter, libx264 and aac into the null muxer. The floor: libx264 in
// this process with the share encoder's settings, fed 30 pictures a second of
// the same picture (the bar where the screen has it, drawn straight into
// 1280x720 NV12), and nothing else. Beside it the two encoders alone: the
// same with libavcodec's AAC encoding a tone at the share's settings, the
// least a share with sound can cost. Each runs for the given seconds after a
// warm-up; the X server's CPU in the same time is counted beside ours and
// ffmpeg's, since how often a grabber takes the screen costs the X server.
// libx264's own threads (those it starts when opened) are counted apart on
// our side and the floor's: from run to run they are most of the spread, so
// each round also gives our figure as it would be had they cost in the share
// what they cost alone. Frames are counted on every side (ffmpeg's from its
// progress reports), and a round where a side fell below 29 frames/s is
// refused: the CPU of a pipeline that drops frames is not the CPU of the work
// asked for. The four run in turn for the given rounds, which side goes
// first rotating, so that load coming and going on the machine falls on all;
// each round's ratios are printed, then the p50 and range over the rounds for
// each screen rate.
// Run on a display and a sound server of its own:
//   bench/on_display.sh build/release 1920x1080 bench/share_pipeline_bench [seconds] [rounds]

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lomund/capture/audio_capturer.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/daemon/media_stream.h"
#include "lomund/encode/aac_encoder.h"
#include "lomund/session/audio_source.h"
#include "lomund/session/capture_source.h"
#include "aac_alone.h"
#include "ffmpeg_progress.h"
#include "libx264_alone.h"
#include "process_cpu.h"

namespace {

using namespace std::chrono;
using lomund::bench::FfmpegProgress;
using lomund::bench::CpuSecondsOf;
using lomund::bench::LoadAverage;
using lomund::bench::OwnCpuSeconds;
using lomund::bench::OwnThreads;
using lomund::bench::ProcessCpuSeconds;
using lomund::bench::Spawn;
using lomund::bench::StartedSince;
using lomund::bench::XServerPid;

constexpr auto kWarmUp = seconds(2);
constexpr auto kSlowStart = seconds(30);
constexpr double kLeastFramesPerSecond = 29;
constexpr int kFrameRate = 30;
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kBitrate = 6'000'000;
// The helper window's bar: its colour on the window's, its width and how far
// it moves with each redraw, on the 1920x1080 screen.
constexpr std::uint32_t kBackground = 0x336699;
constexpr std::uint32_t kBar = kBackground ^ 0xFFFFFF;
constexpr int kScreenWidth = 1920;
constexpr int kBarWidth = kScreenWidth / 10;
constexpr int kBarStep = 7;

struct Result {
  double cpu = 0;       // seconds
  double x_server = 0;  // seconds of the X server in the same time
  double frames_per_second = 0;
  double grabs_per_second = 0;  // ours: pictures the capturer took
  double encoder_threads = 0;   // seconds of libx264's own threads (in `cpu`)
};


// A capturer that counts the pictures it hands on.
class CountingCapturer : public lomund::capture::ICapturer {
 public:
  CountingCapturer(std::unique_ptr<lomund::capture::ICapturer> inner, std::atomic<int>& count)
      : inner_(std::move(inner)), count_(count) {}
  void Start(FrameCallback callback) override {
    inner_->Start([this, callback = std::move(callback)](const lomund::capture::CapturedFrame& frame) {
      ++count_;
      callback(frame);
    });
  }
  void Stop() override { inner_->Stop(); }
  std::uint32_t width() const override { return inner_->width(); }
  std::uint32_t height() const override { return inner_->height(); }
  const std::string& name() const override { return inner_->name(); }
  bool alive() const override { return inner_->alive(); }

 private:
  std::unique_ptr<lomund::capture::ICapturer> inner_;
  std::atomic<int>& count_;
};

Result MeasureLomund(int duration) {
  const auto device = lomund::platform::gfx::CreateGraphicsDevice();
  lomund::encode::H264EncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.bitrate_bps = kBitrate;
  config.prefer_hardware = true;
  config.device = device.get();
  const std::set<pid_t> before_encoder = OwnThreads();
  const std::shared_ptr<lomund::encode::H264Encoder> encoder = lomund::encode::CreateH264Encoder(config);
  const std::vector<pid_t> encoder_threads = StartedSince(before_encoder);
  auto stream = std::make_shared<lomund::daemon::MediaStream>("sharing bench", 30, 6000);

  lomund::capture::CaptureTarget target;
  target.kind = lomund::capture::CaptureTarget::Kind::Monitor;
  target.monitor = lomund::capture::EnumerateMonitors().at(0).handle;
  target.show_cursor = true;  // x11grab draws the cursor too
  std::atomic<std::int64_t> time_zero{0};
  std::atomic<int> grabs{0};
  lomund::session::CaptureSource picture(
      device,
      std::make_unique<CountingCapturer>(lomund::capture::CreateWgcCapturer(device.get(), target, kFrameRate),
                                         grabs),
      encoder,
      lomund::encode::CreateVideoProcessor(device.get(), kWidth, kHeight), stream->frames, kFrameRate,
      {.on_keyframe = [&] { stream->SetParameterSets(encoder->sequence_header()); }, .time_zero = &time_zero});
  lomund::session::AudioSource sound(lomund::capture::CreateDeviceLoopbackCapturer({48000, 2}),
                                     lomund::encode::CreateAacEncoder({48000, 2, 128000}), stream->audio,
                                     {.time_zero = &time_zero});

  auto subscription = stream->frames.Subscribe(64, 0);
  std::atomic<bool> taking{true};
  std::atomic<int> frames{0};
  std::thread player([&] {
    while (taking.load()) {
      if (subscription->PopFor(100) != nullptr) ++frames;
    }
  });
  sound.Start();
  picture.Start();
  std::this_thread::sleep_for(kWarmUp);
  const double before = OwnCpuSeconds(), x_before = ProcessCpuSeconds(XServerPid());
  const double encoder_before = CpuSecondsOf(encoder_threads);
  const int frames_before = frames.load(), grabs_before = grabs.load();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(seconds(duration));
  const double after = OwnCpuSeconds(), x_after = ProcessCpuSeconds(XServerPid());
  const double encoder_cpu = CpuSecondsOf(encoder_threads) - encoder_before;
  const int counted = frames.load() - frames_before, grabbed = grabs.load() - grabs_before;
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - start).count();
  sound.Stop();
  picture.Stop();
  taking = false;
  player.join();
  return {after - before, x_after - x_before, counted / elapsed, grabbed / elapsed, encoder_cpu};
}

// One limited-range BT.709 NV12 sample of an RGB colour: Y, U, V.
std::array<std::uint8_t, 3> Nv12Of(std::uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const auto level = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); };
  return {level(16 + y * 219 / 255), level(128 + (b - y) / 1.8556 * 224 / 255),
          level(128 + (r - y) / 1.5748 * 224 / 255)};
}

// The screen as the share's encoder sees it `frame` frames in: the bar drawn
// into 1280x720 NV12 where a window redrawn `screen_rate` times a second has it.
void DrawFloorPicture(std::vector<std::uint8_t>& nv12, int frame, int screen_rate) {
  static const std::array<std::uint8_t, 3> background = Nv12Of(kBackground), bar = Nv12Of(kBar);
  const int redraw = frame * screen_rate / kFrameRate;
  const int screen_x = redraw * kBarStep % (kScreenWidth - kBarWidth);
  const auto scale = [](int x) { return x * static_cast<int>(kWidth) / kScreenWidth / 2 * 2; };
  const int from = scale(screen_x), to = scale(screen_x + kBarWidth);
  std::uint8_t* chroma = nv12.data() + std::size_t{kWidth} * kHeight;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = nv12.data() + std::size_t{y} * kWidth;
    std::fill(row, row + kWidth, background[0]);
    std::fill(row + from, row + to, bar[0]);
  }
  for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
    std::uint8_t* row = chroma + std::size_t{y} * kWidth;
    for (std::uint32_t x = 0; x < kWidth; x += 2) {
      const bool in_bar = static_cast<int>(x) >= from && static_cast<int>(x) < to;
      row[x] = (in_bar ? bar : background)[1];
      row[x + 1] = (in_bar ? bar : background)[2];
    }
  }
}

// libx264 alone at 30 pictures a second, paced as the share's encode loop is;
// `with_sound`: and the sound of each picture's time encoded after it.
Result MeasureFloor(int duration, int screen_rate, bool with_sound) {
  const std::set<pid_t> before_encoder = OwnThreads();
  lomund::bench::Libx264Alone encoder(kWidth, kHeight, kBitrate, std::min(av_cpu_count(), 4));
  const std::vector<pid_t> encoder_threads = StartedSince(before_encoder);
  lomund::bench::AacAlone sound;
  std::vector<std::uint8_t> nv12(std::size_t{kWidth} * kHeight * 3 / 2);
  const auto interval = nanoseconds(1'000'000'000 / kFrameRate);
  const auto start = steady_clock::now();
  const auto measured_from = start + kWarmUp;
  const auto measured_to = measured_from + seconds(duration);
  double before = 0, x_before = 0, encoder_before = 0;
  int frames_before = 0;
  int frame = 0;
  for (; start + frame * interval < measured_to; ++frame) {
    std::this_thread::sleep_until(start + frame * interval);
    if (before == 0 && steady_clock::now() >= measured_from) {
      before = OwnCpuSeconds();
      x_before = ProcessCpuSeconds(XServerPid());
      encoder_before = CpuSecondsOf(encoder_threads);
      frames_before = frame;
    }
    DrawFloorPicture(nv12, frame, screen_rate);
    encoder.Encode(nv12.data(), nv12.size(), std::int64_t{frame} * 10'000'000 / kFrameRate);
    if (with_sound) sound.EncodeUpTo((frame + 1LL) * lomund::bench::AacAlone::kRate / kFrameRate);
  }
  return {.cpu = OwnCpuSeconds() - before,
          .x_server = ProcessCpuSeconds(XServerPid()) - x_before,
          .frames_per_second = (frame - frames_before) / static_cast<double>(duration),
          .encoder_threads = CpuSecondsOf(encoder_threads) - encoder_before};
}

Result MeasureFfmpeg(int duration) {
  const char* display = std::getenv("DISPLAY");
  const FfmpegProgress progress;
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "quiet"};
  for (const std::string& option : progress.Options()) argv.push_back(option);
  argv.insert(argv.end(), {"-thread_queue_size", "1024", "-f", "x11grab", "-video_size", "1920x1080",
                           "-framerate", "30", "-i", display ? display : ":0",
                           "-thread_queue_size", "1024", "-f", "pulse", "-i", "default",
                           "-vf", "scale=1280:720", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                           "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "6M", "-maxrate", "6M",
                           "-bufsize", "6M", "-g", "60", "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2",
                           "-t", std::to_string(duration + 10), "-f", "null", "-"});
  const pid_t pid = Spawn(argv, false);
  // On a loaded machine ffmpeg can take longer than the warm-up to start.
  for (const auto give_up = steady_clock::now() + kSlowStart;
       progress.Frames() < 0 && steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::this_thread::sleep_for(kWarmUp);
  const double before = ProcessCpuSeconds(pid), x_before = ProcessCpuSeconds(XServerPid());
  const auto start = steady_clock::now();
  const int frames_before = progress.Frames();
  std::this_thread::sleep_for(seconds(duration));
  const double after = ProcessCpuSeconds(pid), x_after = ProcessCpuSeconds(XServerPid());
  const int frames_after = progress.Frames();
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - start).count();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  const double rate = frames_before < 0 || frames_after < 0 ? 0 : (frames_after - frames_before) / elapsed;
  return {after - before, x_after - x_before, rate};
}

void Report(const char* name, int duration, const Result& result) {
  std::printf("  %-8s %6.2f cores (%6.2f s CPU), X server %5.2f cores, %4.1f frames/s", name,
              result.cpu / duration, result.cpu, result.x_server / duration, result.frames_per_second);
  if (result.grabs_per_second > 0) std::printf(", %4.1f grabs/s", result.grabs_per_second);
  if (result.encoder_threads > 0) std::printf(", libx264's threads %4.2f cores", result.encoder_threads / duration);
  std::printf("\n");
}

void PrintRounds(const char* name, std::vector<double> figures) {
  if (figures.empty()) return;
  std::ranges::sort(figures);
  std::printf("%-34s p50 %.2f, range %.2f-%.2f\n", name, figures[figures.size() / 2], figures.front(), figures.back());
}

double Ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; }

// One screen rate's figures over the rounds.
struct Rounds {
  std::vector<double> with_x_server, ratio, per_frame, to_floor, to_floor_same_threads, threads_to_alone, to_encoders,
      ours, theirs, floor, encoders;
};

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 1;
  std::printf("share pipeline, 1920x1080 screen redrawn 30 and 60 times a second to 1280x720 30 frames/s H.264 "
              "6 Mbit/s + AAC, %d s each, %d rounds\n",
              duration, rounds);
  const pid_t tone = Spawn({LOMUND_WINDOW_HELPER, "--no-window", "--tone", "440"}, true);
  constexpr std::array<int, 2> kScreenRates = {30, 60};
  std::map<int, Rounds> by_rate;
  bool refused = false;
  for (int round = 1; round <= rounds; ++round) {
    for (const int screen_rate : kScreenRates) {
      const pid_t pattern = Spawn({LOMUND_WINDOW_HELPER, "--title", "bench", "--size", "1920x1080", "--pattern",
                                   "--pattern-rate", std::to_string(screen_rate)},
                                  true);
      std::this_thread::sleep_for(milliseconds(500));
      Result lomund, ffmpeg, floor, encoders;
      const std::array<std::pair<const char*, std::function<void()>>, 4> sides = {{
          {"lomund", [&] { lomund = MeasureLomund(duration); }},
          {"ffmpeg", [&] { ffmpeg = MeasureFfmpeg(duration); }},
          {"libx264", [&] { floor = MeasureFloor(duration, screen_rate, false); }},
          {"x264+aac", [&] { encoders = MeasureFloor(duration, screen_rate, true); }},
      }};
      const std::size_t first = static_cast<std::size_t>(round - 1) % sides.size();
      for (std::size_t i = 0; i < sides.size(); ++i) sides[(first + i) % sides.size()].second();
      kill(pattern, SIGTERM);
      waitpid(pattern, nullptr, 0);

      std::printf("round %d, screen at %d/s (%s first), load %s\n", round, screen_rate, sides[first].first,
                  LoadAverage().c_str());
      Report("lomund", duration, lomund);
      Report("ffmpeg", duration, ffmpeg);
      Report("libx264", duration, floor);
      Report("x264+aac", duration, encoders);
      if (lomund.frames_per_second < kLeastFramesPerSecond || ffmpeg.frames_per_second < kLeastFramesPerSecond ||
          floor.frames_per_second < kLeastFramesPerSecond || encoders.frames_per_second < kLeastFramesPerSecond) {
        std::printf("  refused: a side ran below %.0f frames/s, so its CPU is not that of the work asked for\n",
                    kLeastFramesPerSecond);
        refused = true;
        continue;
      }
      Rounds& figures = by_rate[screen_rate];
      const double with_x = Ratio(lomund.cpu + lomund.x_server, ffmpeg.cpu + ffmpeg.x_server);
      const double ratio = Ratio(lomund.cpu, ffmpeg.cpu);
      // ffmpeg's grabber catches up after a stall with extra frames, which is
      // extra work: per frame, the two do the same.
      const double per_frame = with_x * ffmpeg.frames_per_second / lomund.frames_per_second;
      const double to_floor = Ratio(lomund.cpu, floor.cpu);
      const double to_encoders = Ratio(lomund.cpu, encoders.cpu);
      const double threads_to_alone = Ratio(lomund.encoder_threads, floor.encoder_threads);
      const double to_floor_same_threads = Ratio(lomund.cpu - lomund.encoder_threads + floor.encoder_threads, floor.cpu);
      std::printf("  with the X server's share %.2f (per frame %.2f), without %.2f; to libx264 alone %.2f, "
                  "to libx264 + aac alone %.2f\n",
                  with_x, per_frame, ratio, to_floor, to_encoders);
      std::printf("  libx264's threads, ours to alone %.2f; to libx264 alone had they cost what they cost alone %.2f\n",
                  threads_to_alone, to_floor_same_threads);
      figures.with_x_server.push_back(with_x);
      figures.ratio.push_back(ratio);
      figures.per_frame.push_back(per_frame);
      figures.to_floor.push_back(to_floor);
      figures.to_encoders.push_back(to_encoders);
      figures.threads_to_alone.push_back(threads_to_alone);
      figures.to_floor_same_threads.push_back(to_floor_same_threads);
      figures.ours.push_back((lomund.cpu + lomund.x_server) / duration);
      figures.theirs.push_back((ffmpeg.cpu + ffmpeg.x_server) / duration);
      figures.floor.push_back(floor.cpu / duration);
      figures.encoders.push_back(encoders.cpu / duration);
    }
  }
  kill(tone, SIGTERM);
  waitpid(tone, nullptr, 0);
  for (const auto& [screen_rate, figures] : by_rate) {
    std::printf("screen at %d/s, over %zu rounds:\n", screen_rate, figures.ratio.size());
    PrintRounds("  to ffmpeg, with the X server", figures.with_x_server);
    PrintRounds("  to ffmpeg, with the X, per frame", figures.per_frame);
    PrintRounds("  to ffmpeg, without the X server", figures.ratio);
    PrintRounds("  to libx264 alone", figures.to_floor);
    PrintRounds("  to libx264 + aac alone", figures.to_encoders);
    PrintRounds("  libx264's threads, ours to alone", figures.threads_to_alone);
    PrintRounds("  to libx264 alone, its threads as alone", figures.to_floor_same_threads);
    PrintRounds("  lomund + X server cores", figures.ours);
    PrintRounds("  ffmpeg + X server cores", figures.theirs);
    PrintRounds("  libx264 alone cores", figures.floor);
    PrintRounds("  libx264 + aac alone cores", figures.encoders);
  }
  return refused ? 1 : 0;
}
