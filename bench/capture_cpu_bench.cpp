// CPU time of monitor capture at 1920x1080, side by side with ffmpeg's
// x11grab at the same size and rate, on a moving and on a static screen.
// Run on a display of its own:
//   bench/on_display.sh build/release 1920x1080 bench/capture_cpu_bench [seconds]
//
//   capture_cpu_bench [seconds]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "process_cpu.h"

namespace {

using namespace std::chrono;
using lomund::bench::CpuSeconds;
using lomund::bench::ProcessCpuSeconds;
using lomund::bench::Spawn;

struct Result {
  double cpu = 0;  // seconds
  double frames_per_second = 0;
};

constexpr auto kWarmUp = seconds(1);  // start-up costs are left out of both

Result MeasureLomund(int duration) {
  auto device = lomund::platform::gfx::CreateGraphicsDevice();
  lomund::capture::CaptureTarget target;
  target.kind = lomund::capture::CaptureTarget::Kind::Monitor;
  target.monitor = lomund::capture::EnumerateMonitors().at(0).handle;
  target.show_cursor = true;  // x11grab draws the cursor too
  auto capturer = lomund::capture::CreateWgcCapturer(device.get(), target);
  std::atomic<int> frames{0};
  capturer->Start([&](const lomund::capture::CapturedFrame&) { ++frames; });
  std::this_thread::sleep_for(kWarmUp);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const int frames_before = frames.load();
  std::this_thread::sleep_for(seconds(duration));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const int counted = frames.load() - frames_before;
  capturer->Stop();
  return {CpuSeconds(after) - CpuSeconds(before), counted / static_cast<double>(duration)};
}

Result MeasureFfmpeg(int duration) {
  const char* display = std::getenv("DISPLAY");
  const pid_t pid = Spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "quiet", "-f", "x11grab",
                           "-video_size", "1920x1080", "-framerate", "30", "-i", display ? display : ":0", "-t",
                           std::to_string(duration + 5), "-f", "null", "-"},
                          false);
  std::this_thread::sleep_for(kWarmUp);
  const double before = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(seconds(duration));
  const double after = ProcessCpuSeconds(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return {after - before, 30};
}

void Report(const char* screen, int seconds, const Result& lomund, const Result& ffmpeg) {
  std::printf("%-7s lomund %6.3f s CPU (%5.1f%% of a core, %4.1f frames/s)  ffmpeg x11grab %6.3f s CPU (%5.1f%%)  "
              "ratio %.2f\n",
              screen, lomund.cpu, 100 * lomund.cpu / seconds, lomund.frames_per_second, ffmpeg.cpu,
              100 * ffmpeg.cpu / seconds, ffmpeg.cpu > 0 ? lomund.cpu / ffmpeg.cpu : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::atoi(argv[1]) : 10;
  std::printf("monitor capture 1920x1080 at 30 frames/s, %d s each after 1 s of warm-up\n", duration);
  // A full-screen window redrawn about 30 times a second.
  const pid_t pattern = Spawn({LOMUND_WINDOW_HELPER, "--title", "bench", "--size", "1920x1080", "--pattern"}, true);
  std::this_thread::sleep_for(milliseconds(500));
  const Result lomund_moving = MeasureLomund(duration);
  const Result ffmpeg_moving = MeasureFfmpeg(duration);
  kill(pattern, SIGTERM);
  waitpid(pattern, nullptr, 0);
  std::this_thread::sleep_for(milliseconds(300));
  const Result lomund_static = MeasureLomund(duration);
  const Result ffmpeg_static = MeasureFfmpeg(duration);
  Report("moving", duration, lomund_moving, ffmpeg_moving);
  Report("static", duration, lomund_static, ffmpeg_static);
  return 0;
}
