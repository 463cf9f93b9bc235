// CPU time of monitor capture at 1920x1080, side by side with ffmpeg's
// x11grab at the same size and 30 frames/s, both on the same full-screen
// window redrawn about 30 times a second. The two take turns for the given
// number of rounds (the one going first alternating), so that both meet the
// same load, and each side's frames are counted: ours from the capturer's
// callback, ffmpeg's from its progress reports. The X server's CPU in the same
// time is reported beside each.
// Run on a display of its own:
//   bench/on_display.sh build/release 1920x1080 bench/capture_cpu_bench [seconds per turn] [rounds]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_progress.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "process_cpu.h"

namespace {

using namespace std::chrono;
using lomund::bench::FfmpegProgress;
using lomund::bench::OwnCpuSeconds;
using lomund::bench::ProcessCpuSeconds;
using lomund::bench::Spawn;
using lomund::bench::XServerPid;

struct Result {
  double cpu = 0;       // seconds
  double x_server = 0;  // seconds of the X server in the same time
  double frames_per_second = 0;

  Result& operator+=(const Result& other) {
    cpu += other.cpu;
    x_server += other.x_server;
    frames_per_second += other.frames_per_second;
    return *this;
  }
  Result operator/(int divisor) const {
    return {cpu / divisor, x_server / divisor, frames_per_second / divisor};
  }
};

constexpr auto kWarmUp = seconds(1);  // start-up costs are left out of both

double SecondsSince(steady_clock::time_point start) {
  return duration<double>(steady_clock::now() - start).count();
}

Result MeasureLomund(int seconds_measured) {
  auto device = lomund::platform::gfx::CreateGraphicsDevice();
  lomund::capture::CaptureTarget target;
  target.kind = lomund::capture::CaptureTarget::Kind::Monitor;
  target.monitor = lomund::capture::EnumerateMonitors().at(0).handle;
  target.show_cursor = true;  // x11grab draws the cursor too
  // At the frame rate x11grab is given.
  auto capturer = lomund::capture::CreateWgcCapturer(device.get(), target, 30);
  std::atomic<int> frames{0};
  capturer->Start([&](const lomund::capture::CapturedFrame&) { ++frames; });
  std::this_thread::sleep_for(kWarmUp);
  const double before = OwnCpuSeconds(), x_before = ProcessCpuSeconds(XServerPid());
  const int frames_before = frames.load();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(seconds(seconds_measured));
  const double after = OwnCpuSeconds(), x_after = ProcessCpuSeconds(XServerPid());
  const int counted = frames.load() - frames_before;
  const double elapsed = SecondsSince(start);
  capturer->Stop();
  return {after - before, x_after - x_before, counted / elapsed};
}

Result MeasureFfmpeg(int seconds_measured) {
  const char* display = std::getenv("DISPLAY");
  const FfmpegProgress progress;
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "quiet"};
  for (const std::string& option : progress.Options()) argv.push_back(option);
  argv.insert(argv.end(), {"-f", "x11grab", "-video_size", "1920x1080", "-framerate", "30", "-i",
                           display ? display : ":0", "-t", std::to_string(seconds_measured + 5), "-f", "null", "-"});
  const pid_t pid = Spawn(argv, false);
  std::this_thread::sleep_for(kWarmUp);
  const double before = ProcessCpuSeconds(pid), x_before = ProcessCpuSeconds(XServerPid());
  const int frames_before = progress.Frames();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(seconds(seconds_measured));
  const double after = ProcessCpuSeconds(pid), x_after = ProcessCpuSeconds(XServerPid());
  const int frames_after = progress.Frames();
  const double elapsed = SecondsSince(start);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  const double rate = frames_before < 0 || frames_after < 0 ? 0 : (frames_after - frames_before) / elapsed;
  return {after - before, x_after - x_before, rate};
}

void Report(const std::string& name, int seconds_measured, const Result& lomund, const Result& ffmpeg) {
  const auto percent = [seconds_measured](double cpu) { return 100 * cpu / seconds_measured; };
  std::printf("%-7s lomund %5.1f%% of a core (X %5.1f%%, %4.1f frames/s)  ffmpeg x11grab %5.1f%% (X %5.1f%%, "
              "%4.1f frames/s)  ratio %.2f (with the X server's %.2f)\n",
              name.c_str(), percent(lomund.cpu), percent(lomund.x_server), lomund.frames_per_second,
              percent(ffmpeg.cpu), percent(ffmpeg.x_server), ffmpeg.frames_per_second,
              ffmpeg.cpu > 0 ? lomund.cpu / ffmpeg.cpu : 0.0,
              ffmpeg.cpu + ffmpeg.x_server > 0 ? (lomund.cpu + lomund.x_server) / (ffmpeg.cpu + ffmpeg.x_server)
                                               : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds_per_turn = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  if (seconds_per_turn < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: capture_cpu_bench [seconds per turn] [rounds], both at least 1\n");
    return 2;
  }
  std::printf("monitor capture 1920x1080 of a moving window at 30 frames/s, %d rounds of %d s each after 1 s of "
              "warm-up\n",
              rounds, seconds_per_turn);
  // A full-screen window redrawn about 30 times a second.
  const pid_t pattern = Spawn({LOMUND_WINDOW_HELPER, "--title", "bench", "--size", "1920x1080", "--pattern"}, true);
  std::this_thread::sleep_for(milliseconds(500));
  Result lomund_total, ffmpeg_total;
  for (int round = 0; round < rounds; ++round) {
    Result lomund, ffmpeg;
    if (round % 2 == 0) {
      lomund = MeasureLomund(seconds_per_turn);
      ffmpeg = MeasureFfmpeg(seconds_per_turn);
    } else {
      ffmpeg = MeasureFfmpeg(seconds_per_turn);
      lomund = MeasureLomund(seconds_per_turn);
    }
    Report("round " + std::to_string(round + 1), seconds_per_turn, lomund, ffmpeg);
    lomund_total += lomund;
    ffmpeg_total += ffmpeg;
  }
  kill(pattern, SIGTERM);
  waitpid(pattern, nullptr, 0);
  Report("mean", seconds_per_turn, lomund_total / rounds, ffmpeg_total / rounds);
  return 0;
}
