// CPU time of monitor capture at 1920x1080, side by side with ffmpeg's
// x11grab at the same size and rate, on a moving and on a static screen.
// Run through bench/capture_cpu.sh, which gives it a display of its own.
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

namespace {

using namespace std::chrono;

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double cpu = 0;  // seconds
  double frames_per_second = 0;
};

// Starts a program; a helper gets a standard input that stays open (it ends
// when its input closes).
pid_t Spawn(const std::vector<std::string>& argv, bool helper) {
  int input[2] = {-1, -1};
  if (helper && pipe(input) != 0) return -1;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (helper) {
      dup2(input[0], STDIN_FILENO);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (helper) close(input[0]);  // the write end stays open until this program ends
  return pid;
}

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

// User and system time of another process so far.
double ProcessCpuSeconds(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return 0;
  char text[4096] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const std::string stat(text, size);
  unsigned long user = 0, system = 0;
  // Fields after the command's closing bracket: state is field 3, utime 14.
  std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
              &system);
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
