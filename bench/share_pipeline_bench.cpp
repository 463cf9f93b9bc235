// The share pipeline's CPU beside ffmpeg doing the same work: a 1920x1080 X
// screen with a moving picture and a tone playing, to 1280x720 H.264 at 30
// frames/s and 6 Mbit/s (libx264, veryfast, zero latency) and AAC at
// 128 kbit/s. Ours: the monitor capturer, the video processor, the capture
// source and the audio source publishing into a stream, one subscriber
// taking every unit. ffmpeg: x11grab and pulse, the scale filter, libx264
// and aac into the null muxer. Each runs for the given seconds after a warm-up;
// the X server's CPU in the same time is reported beside each. Frames are
// counted on both sides (ffmpeg's from its progress reports), and a round where
// either side fell below 29 frames/s is refused: the CPU of a pipeline that
// drops frames is not the CPU of the work asked for. The two run in turn for
// the given rounds, which side goes first alternating, so that load coming and
// going on the machine falls on both; each round's ratio is printed (also per
// frame: ffmpeg sometimes encodes more than 30 a second), then the p50 and
// range over the rounds.
// Run on a display and a sound server of its own:
//   bench/on_display.sh build/release 1920x1080 bench/share_pipeline_bench [seconds] [rounds]

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lomund/capture/audio_capturer.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/daemon/media_stream.h"
#include "lomund/encode/aac_encoder.h"
#include "lomund/session/audio_source.h"
#include "lomund/session/capture_source.h"
#include "ffmpeg_progress.h"
#include "process_cpu.h"

namespace {

using namespace std::chrono;
using lomund::bench::FfmpegProgress;
using lomund::bench::LoadAverage;
using lomund::bench::OwnCpuSeconds;
using lomund::bench::ProcessCpuSeconds;
using lomund::bench::Spawn;
using lomund::bench::XServerPid;

constexpr auto kWarmUp = seconds(2);
constexpr double kLeastFramesPerSecond = 29;

struct Result {
  double cpu = 0;       // seconds
  double x_server = 0;  // seconds of the X server in the same time
  double frames_per_second = 0;
};

Result MeasureLomund(int duration) {
  const auto device = lomund::platform::gfx::CreateGraphicsDevice();
  lomund::encode::H264EncoderConfig config;
  config.width = 1280;
  config.height = 720;
  config.bitrate_bps = 6'000'000;
  config.prefer_hardware = true;
  config.device = device.get();
  const std::shared_ptr<lomund::encode::H264Encoder> encoder = lomund::encode::CreateH264Encoder(config);
  auto stream = std::make_shared<lomund::daemon::MediaStream>("sharing bench", 30, 6000);

  lomund::capture::CaptureTarget target;
  target.kind = lomund::capture::CaptureTarget::Kind::Monitor;
  target.monitor = lomund::capture::EnumerateMonitors().at(0).handle;
  target.show_cursor = true;  // x11grab draws the cursor too
  std::atomic<std::int64_t> time_zero{0};
  lomund::session::CaptureSource picture(device, lomund::capture::CreateWgcCapturer(device.get(), target), encoder,
                                         lomund::encode::CreateVideoProcessor(device.get(), 1280, 720), stream->frames,
                                         30);
  picture.time_zero = &time_zero;
  picture.on_keyframe = [&] { stream->SetParameterSets(encoder->sequence_header()); };
  lomund::session::AudioSource sound(lomund::capture::CreateDeviceLoopbackCapturer({48000, 2}),
                                     lomund::encode::CreateAacEncoder({48000, 2, 128000}), stream->audio);
  sound.time_zero = &time_zero;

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
  const int frames_before = frames.load();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(seconds(duration));
  const double after = OwnCpuSeconds(), x_after = ProcessCpuSeconds(XServerPid());
  const int counted = frames.load() - frames_before;
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - start).count();
  sound.Stop();
  picture.Stop();
  taking = false;
  player.join();
  return {after - before, x_after - x_before, counted / elapsed};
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
  std::printf("  %-7s %6.2f cores (%6.2f s CPU), X server %5.2f cores, %4.1f frames/s\n", name,
              result.cpu / duration, result.cpu, result.x_server / duration, result.frames_per_second);
}

void PrintRounds(const char* name, std::vector<double> figures) {
  if (figures.empty()) return;
  std::ranges::sort(figures);
  std::printf("%-28s p50 %.2f, range %.2f-%.2f\n", name, figures[figures.size() / 2], figures.front(), figures.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 1;
  std::printf("share pipeline, 1920x1080 screen to 1280x720 30 frames/s H.264 6 Mbit/s + AAC, %d s each, %d rounds\n",
              duration, rounds);
  const pid_t pattern = Spawn({LOMUND_WINDOW_HELPER, "--title", "bench", "--size", "1920x1080", "--pattern"}, true);
  const pid_t tone = Spawn({LOMUND_WINDOW_HELPER, "--no-window", "--tone", "440"}, true);
  std::this_thread::sleep_for(milliseconds(500));
  std::vector<double> ratios, with_x_server, per_frame, ours, theirs;
  bool refused = false;
  for (int round = 1; round <= rounds; ++round) {
    Result lomund, ffmpeg;
    if (round % 2 == 1) {
      lomund = MeasureLomund(duration);
      ffmpeg = MeasureFfmpeg(duration);
    } else {
      ffmpeg = MeasureFfmpeg(duration);
      lomund = MeasureLomund(duration);
    }
    std::printf("round %d (%s first), load %s\n", round, round % 2 == 1 ? "lomund" : "ffmpeg", LoadAverage().c_str());
    Report("lomund", duration, lomund);
    Report("ffmpeg", duration, ffmpeg);
    if (lomund.frames_per_second < kLeastFramesPerSecond || ffmpeg.frames_per_second < kLeastFramesPerSecond) {
      std::printf("  refused: a side ran below %.0f frames/s, so its CPU is not that of the work asked for\n",
                  kLeastFramesPerSecond);
      refused = true;
      continue;
    }
    const double ratio = ffmpeg.cpu > 0 ? lomund.cpu / ffmpeg.cpu : 0.0;
    const double ratio_with_x = ffmpeg.cpu + ffmpeg.x_server > 0
                                    ? (lomund.cpu + lomund.x_server) / (ffmpeg.cpu + ffmpeg.x_server)
                                    : 0.0;
    // ffmpeg's grabber catches up after a stall with extra frames, which is
    // extra work: per frame, the two do the same.
    const double ratio_per_frame = ratio * ffmpeg.frames_per_second / lomund.frames_per_second;
    std::printf("  ratio %.2f (with the X server's share %.2f, per frame %.2f)\n", ratio, ratio_with_x,
                ratio_per_frame);
    ratios.push_back(ratio);
    with_x_server.push_back(ratio_with_x);
    per_frame.push_back(ratio_per_frame);
    ours.push_back(lomund.cpu / duration);
    theirs.push_back(ffmpeg.cpu / duration);
  }
  for (const pid_t helper : {pattern, tone}) {
    kill(helper, SIGTERM);
    waitpid(helper, nullptr, 0);
  }
  std::printf("over %zu rounds:\n", ratios.size());
  PrintRounds("  ratio", ratios);
  PrintRounds("  ratio with the X server", with_x_server);
  PrintRounds("  ratio per frame", per_frame);
  PrintRounds("  lomund cores", ours);
  PrintRounds("  ffmpeg cores", theirs);
  return refused ? 1 : 0;
}
