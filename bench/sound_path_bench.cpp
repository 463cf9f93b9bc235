// The share's sound path alone, per thread: the whole-device loopback capturer
// reading a tone from the sound server in 10 ms packets, the audio source and
// AAC at 48 kHz stereo 128 kbit/s, as a share runs them. For each round, the
// CPU (from the scheduler's nanosecond counts) and the times put on a core of
// each thread the sound path starts, per second and per packet delivered, and
// the sound server's CPU in the same time. The threads are told apart by
// name: the sound server connection's loop is "pulse-loop", the capture
// thread carries the program's name.
// Run on a display and a sound server of its own:
//   bench/on_display.sh build/release 1920x1080 bench/sound_path_bench [seconds] [rounds]

#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lomund/capture/audio_capturer.h"
#include "lomund/daemon/audio_bus.h"
#include "lomund/encode/aac_encoder.h"
#include "lomund/session/audio_source.h"
#include "process_cpu.h"

namespace {

using namespace std::chrono;
using lomund::bench::LoadAverage;
using lomund::bench::OwnThreads;
using lomund::bench::ProcessCpuSeconds;
using lomund::bench::Spawn;
using lomund::bench::StartedSince;
using lomund::bench::ThreadSchedule;
using lomund::bench::ThreadScheduleOf;

constexpr auto kWarmUp = seconds(2);

// A capturer that counts the packets it hands on.
class CountingCapturer : public lomund::capture::IAudioCapturer {
 public:
  CountingCapturer(std::unique_ptr<lomund::capture::IAudioCapturer> inner, std::atomic<long>& count)
      : inner_(std::move(inner)), count_(count) {}
  void Start(AudioCallback callback) override {
    inner_->Start([this, callback = std::move(callback)](const lomund::capture::AudioBuffer& buffer) {
      ++count_;
      callback(buffer);
    });
  }
  void Stop() override { inner_->Stop(); }
  const lomund::capture::AudioFormat& format() const override { return inner_->format(); }
  bool per_process() const override { return inner_->per_process(); }
  const std::string& name() const override { return inner_->name(); }

 private:
  std::unique_ptr<lomund::capture::IAudioCapturer> inner_;
  std::atomic<long>& count_;
};

std::string ThreadName(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/comm");
  std::string name;
  std::getline(file, name);
  return name == "pulse-loop" ? "pulse loop" : name == "" ? "?" : "capture (" + name + ")";
}

struct Figures {
  double cpu = 0;  // seconds
  double runs = 0;
};

struct Round {
  std::map<std::string, Figures> threads;
  double server = 0;
  double packets_per_second = 0;
};

Round Measure(int duration) {
  const std::set<pid_t> before_start = OwnThreads();
  lomund::daemon::AudioBus bus;
  std::atomic<long> packets{0};
  lomund::session::AudioSource sound(
      std::make_unique<CountingCapturer>(lomund::capture::CreateDeviceLoopbackCapturer({48000, 2}), packets),
      lomund::encode::CreateAacEncoder({48000, 2, 128000}), bus, {});
  sound.Start();
  std::this_thread::sleep_for(kWarmUp);
  std::map<pid_t, ThreadSchedule> from;
  for (const pid_t thread : StartedSince(before_start)) from[thread] = ThreadScheduleOf(thread);
  const char* server = std::getenv("LOMUND_PULSE_PID");
  const pid_t server_pid = server != nullptr ? static_cast<pid_t>(std::atoi(server)) : 0;
  const double server_before = server_pid > 0 ? ProcessCpuSeconds(server_pid) : 0;
  const long packets_before = packets.load();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(seconds(duration));
  Round round;
  for (const auto& [thread, then] : from) {
    const ThreadSchedule now = ThreadScheduleOf(thread);
    Figures& figures = round.threads[ThreadName(thread)];
    figures.cpu += now.cpu_seconds - then.cpu_seconds;
    figures.runs += static_cast<double>(now.runs - then.runs);
  }
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - start).count();
  round.server = server_pid > 0 ? (ProcessCpuSeconds(server_pid) - server_before) / elapsed : 0;
  round.packets_per_second = static_cast<double>(packets.load() - packets_before) / elapsed;
  for (auto& [name, figures] : round.threads) {
    figures.cpu /= elapsed;
    figures.runs /= elapsed;
  }
  sound.Stop();
  return round;
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 10;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  std::printf("sound path: device loopback, 10 ms packets, AAC 48 kHz stereo 128 kbit/s, a 440 Hz tone; %d s each, "
              "%d rounds\n",
              duration, rounds);
  const pid_t tone = Spawn({LOMUND_WINDOW_HELPER, "--no-window", "--tone", "440"}, true);
  std::this_thread::sleep_for(milliseconds(500));
  std::map<std::string, std::vector<double>> cores, runs_per_packet;
  std::vector<double> totals, servers;
  for (int i = 1; i <= rounds; ++i) {
    const Round round = Measure(duration);
    std::printf("round %d, load %s: %.1f packets/s, sound server %.4f cores\n", i, LoadAverage().c_str(),
                round.packets_per_second, round.server);
    double total = 0;
    for (const auto& [name, figures] : round.threads) {
      const double per_packet = round.packets_per_second > 0 ? figures.runs / round.packets_per_second : 0;
      std::printf("  %-28s %.4f cores, %6.1f runs/s, %.2f runs per packet\n", name.c_str(), figures.cpu,
                  figures.runs, per_packet);
      cores[name].push_back(figures.cpu);
      runs_per_packet[name].push_back(per_packet);
      total += figures.cpu;
    }
    std::printf("  %-28s %.4f cores\n", "sound path", total);
    totals.push_back(total);
    servers.push_back(round.server);
  }
  kill(tone, SIGTERM);
  waitpid(tone, nullptr, 0);
  std::printf("over %d rounds, p50:\n", rounds);
  for (const auto& [name, values] : cores) {
    std::printf("  %-28s %.4f cores, %.2f runs per packet\n", name.c_str(), Median(values),
                Median(runs_per_packet[name]));
  }
  std::printf("  %-28s %.4f cores\n  %-28s %.4f cores\n", "sound path", Median(totals), "sound server",
              Median(servers));
  return 0;
}
