// Screen capture through the desktop portal and PipeWire beside X11 capture
// of the same content, per delivered frame. Both sides show the same helper
// window, 1920x1080 full screen with a bar moving 30 times a second:
//   portal: the window on XWayland inside a headless sway desktop of one
//           1920x1080 output (the wlr portal sends at most 30 frames/s), taken
//           by the portal capturer;
//   X11:    the window on the Xvfb that on_display.sh starts, taken by the
//           X11 monitor capturer at 30 frames/s.
// The two take turns (portal, X11, X11, portal, ...) so that both meet the
// same load. Each turn counts the frames delivered to the callback, the CPU
// of the thread the callback runs on, of this whole process, and of the
// display server: sway, xdg-desktop-portal(-wlr), PipeWire and XWayland for
// the portal; Xvfb for X11. A turn with nothing captured in each round gives
// each display server's CPU for drawing the window alone, so that what
// capture adds to it shows. Afterwards, on a cast of its own, the time from
// the compositor's frame time to the frame reaching the PipeWire stream's
// handler (the capturer's frame source), and from there to the capturer's
// callback.
// Run as root (the desktop runs as its own user) on a display of its own:
//   bench/on_display.sh build/release 1920x1080 bench/portal_capture_bench [seconds per turn] [rounds]

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/platform/portal/pipewire_stream.h"
#include "lomund/test/portal_cast.h"
#include "lomund/test/wayland_desktop.h"
#include "process_cpu.h"

namespace {

using namespace std::chrono;
using lomund::bench::OwnCpuSeconds;
using lomund::bench::ProcessCpuSeconds;
using lomund::bench::Spawn;
using lomund::bench::ThreadCpuSeconds;
using lomund::bench::XServerPid;
namespace capture = lomund::capture;
namespace portal = lomund::platform::portal;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kWarmUp = seconds(2);  // start-up costs are left out of both

struct Turn {
  int frames = 0;
  double seconds = 0;
  double thread_cpu = 0;  // the callback's thread
  double process_cpu = 0;
  double server_cpu = 0;             // the display server's processes
  std::vector<double> server_parts;  // each of them
  double server_idle = 0;            // the display server's in as long with nothing captured

  // The display server's CPU that capture adds.
  double ServerCapture() const { return server_cpu - server_idle; }

  double PerFrame(double cpu) const { return frames > 0 ? cpu / frames * 1e3 : 0; }  // ms
  double Rate() const { return seconds > 0 ? frames / seconds : 0; }
  Turn& operator+=(const Turn& other) {
    frames += other.frames;
    seconds += other.seconds;
    thread_cpu += other.thread_cpu;
    process_cpu += other.process_cpu;
    server_cpu += other.server_cpu;
    server_idle += other.server_idle;
    server_parts.resize(other.server_parts.size());
    for (std::size_t i = 0; i < other.server_parts.size(); ++i) server_parts[i] += other.server_parts[i];
    return *this;
  }
};

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct ServerProcess {
  std::string name;
  pid_t pid = 0;
};

// The desktop's processes that take part in a cast, found by the runtime
// folder each carries in LOMUND_WAYLAND_DESKTOP.
std::vector<ServerProcess> CastServer(const std::string& runtime) {
  const std::vector<std::string> names = {"sway\n", "pipewire\n", "xdg-desktop-por\n", "Xwayland\n"};
  const std::string mark = "LOMUND_WAYLAND_DESKTOP=" + runtime;
  std::vector<ServerProcess> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = lomund::test::ReadFile(entry.path() / "comm");
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    const std::string environment = lomund::test::ReadFile(entry.path() / "environ");
    const std::string command = lomund::test::ReadFile(entry.path() / "cmdline");
    if (environment.find(mark + '\0') != std::string::npos) {
      processes.push_back({std::filesystem::path(command.c_str()).filename().string(), std::stoi(pid)});
    }
  }
  return processes;
}

std::vector<double> CpuOf(const std::vector<ServerProcess>& processes) {
  std::vector<double> cpu;
  for (const ServerProcess& process : processes) cpu.push_back(ProcessCpuSeconds(process.pid));
  return cpu;
}

double TotalCpuOf(const std::vector<ServerProcess>& processes) {
  double total = 0;
  for (double cpu : CpuOf(processes)) total += cpu;
  return total;
}

// Each display server's CPU a second while nothing is captured (the helper
// windows go on drawing).
std::pair<double, double> IdleRates(const std::vector<ServerProcess>& first, const std::vector<ServerProcess>& second,
                                    int seconds_measured) {
  const double first_before = TotalCpuOf(first), second_before = TotalCpuOf(second);
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(seconds(seconds_measured));
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  return {(TotalCpuOf(first) - first_before) / elapsed, (TotalCpuOf(second) - second_before) / elapsed};
}

// Counts the frames a started capturer hands over and the CPU spent while
// `seconds_measured` pass, after the warm-up.
Turn Measure(capture::ICapturer& capturer, const std::vector<ServerProcess>& server, int seconds_measured) {
  std::atomic<int> frames{0};
  std::atomic<pid_t> thread{0};
  capturer.Start([&](const capture::CapturedFrame&) {
    thread.store(ThisThread());
    ++frames;
  });
  std::this_thread::sleep_for(kWarmUp);
  const pid_t tid = thread.load();
  const double thread_before = tid ? ThreadCpuSeconds(tid) : 0, process_before = OwnCpuSeconds();
  const std::vector<double> server_before = CpuOf(server);
  const int frames_before = frames.load();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(seconds(seconds_measured));
  Turn turn;
  turn.thread_cpu = tid ? ThreadCpuSeconds(tid) - thread_before : 0;
  turn.process_cpu = OwnCpuSeconds() - process_before;
  const std::vector<double> server_after = CpuOf(server);
  for (std::size_t i = 0; i < server.size(); ++i) {
    turn.server_parts.push_back(server_after[i] - server_before[i]);
    turn.server_cpu += turn.server_parts.back();
  }
  turn.frames = frames.load() - frames_before;
  turn.seconds = duration<double>(steady_clock::now() - start).count();
  capturer.Stop();
  return turn;
}

Turn MeasurePortal(lomund::platform::gfx::Device* device, const std::vector<ServerProcess>& server,
                   int seconds_measured) {
  auto started = lomund::test::StartMonitorCast();
  if (started.result.outcome != portal::StartOutcome::Started) {
    std::fprintf(stderr, "the cast did not start: %s\n", started.result.error.c_str());
    std::exit(1);
  }
  auto capturer = capture::CreatePortalCapturer(device, started.cast);
  const Turn turn = Measure(*capturer, server, seconds_measured);
  capturer.reset();
  started.cast->Close();
  return turn;
}

Turn MeasureX11(lomund::platform::gfx::Device* device, const std::vector<ServerProcess>& server, int seconds_measured) {
  capture::CaptureTarget target;
  target.kind = capture::CaptureTarget::Kind::Monitor;
  target.monitor = capture::EnumerateMonitors().at(0).handle;
  auto capturer = capture::CreateWgcCapturer(device, target, 30);
  return Measure(*capturer, server, seconds_measured);
}

void PrintTurn(const char* name, const Turn& turn, const std::vector<ServerProcess>& server) {
  std::printf("  %-6s %5.1f frames/s  per frame: thread %.3f ms, process %.3f ms, display server %.3f ms (", name,
              turn.Rate(), turn.PerFrame(turn.thread_cpu), turn.PerFrame(turn.process_cpu),
              turn.PerFrame(turn.server_cpu));
  for (std::size_t i = 0; i < server.size() && i < turn.server_parts.size(); ++i) {
    std::printf("%s%s %.3f", i ? ", " : "", server[i].name.c_str(), turn.PerFrame(turn.server_parts[i]));
  }
  std::printf("), of which capture adds %.3f ms\n", turn.PerFrame(turn.ServerCapture()));
}

struct Ratios {
  std::vector<double> thread, process, with_server, with_server_capture;
  void Add(const Turn& a, const Turn& b) {
    const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    thread.push_back(ratio(a.PerFrame(a.thread_cpu), b.PerFrame(b.thread_cpu)));
    process.push_back(ratio(a.PerFrame(a.process_cpu), b.PerFrame(b.process_cpu)));
    with_server.push_back(ratio(a.PerFrame(a.process_cpu + a.server_cpu), b.PerFrame(b.process_cpu + b.server_cpu)));
    with_server_capture.push_back(
        ratio(a.PerFrame(a.process_cpu + a.ServerCapture()), b.PerFrame(b.process_cpu + b.ServerCapture())));
  }
};

void PrintRange(const char* what, double overall, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %-36s %.2f (rounds %.2f .. %.2f)\n", what, overall, values.front(), values.back());
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// The time from the compositor's frame time to the PipeWire stream's handler,
// on a cast of its own, and from the capturer's frame source to its callback.
void MeasureLatency(lomund::platform::gfx::Device* device, int seconds_measured) {
  std::vector<double> to_stream, to_callback;  // ms
  std::mutex mutex;
  {
    auto started = lomund::test::StartMonitorCast();
    if (started.result.outcome != portal::StartOutcome::Started) return;
    std::atomic<int> missing_time{0};
    portal::PipeWireStream stream(
        started.cast->TakePipeWireFd(), started.result.source.node_id,
        [&](const portal::StreamFrame& frame) {
          const std::int64_t now = MonotonicNs();
          if (frame.compositor_time_ns == 0) {
            ++missing_time;
            return;
          }
          std::lock_guard lock(mutex);
          to_stream.push_back(static_cast<double>(now - frame.compositor_time_ns) / 1e6);
        },
        [] {});
    std::this_thread::sleep_for(kWarmUp);
    {
      std::lock_guard lock(mutex);
      to_stream.clear();
    }
    std::this_thread::sleep_for(seconds(seconds_measured));
    stream.Stop();
    if (missing_time > 0) std::printf("  %d frames came without a compositor time\n", missing_time.load());
    started.cast->Close();
  }
  {
    auto started = lomund::test::StartMonitorCast();
    if (started.result.outcome != portal::StartOutcome::Started) return;
    auto capturer = capture::CreatePortalCapturer(device, started.cast);
    capturer->Start([&](const capture::CapturedFrame& frame) {
      // The frame's timestamp is the steady clock when its buffer was taken.
      const auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
      std::lock_guard lock(mutex);
      to_callback.push_back(static_cast<double>(now - frame.timestamp * 100) / 1e6);
    });
    std::this_thread::sleep_for(seconds(seconds_measured));
    capturer->Stop();
    started.cast->Close();
  }
  std::printf("portal latency over %d s each:\n", seconds_measured);
  std::printf("  compositor frame time -> stream handler: p50 %.2f ms, p95 %.2f ms (%zu frames)\n",
              Percentile(to_stream, 0.5), Percentile(to_stream, 0.95), to_stream.size());
  std::printf("  buffer taken -> capturer callback:       p50 %.3f ms, p95 %.3f ms (%zu frames)\n",
              Percentile(to_callback, 0.5), Percentile(to_callback, 0.95), to_callback.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds_per_turn = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  if (seconds_per_turn < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: portal_capture_bench [seconds per turn] [rounds], both at least 1\n");
    return 2;
  }
  const std::string x_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string error;
  auto desktop = lomund::test::WaylandDesktop::Start(kWidth, kHeight, error);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The portal is reached on the desktop's session bus; X11 capture stays on Xvfb.
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE"}) {
    setenv(name, desktop->Get(name).c_str(), 1);
  }
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  // The same helper window on both displays.
  const std::vector<std::string> helper = {LOMUND_WINDOW_HELPER, "--title",        "bench", "--size", size,
                                           "--pattern",          "--pattern-rate", "30"};
  std::vector<std::string> on_xwayland = {"env", "DISPLAY=" + desktop->Get("DISPLAY")};
  on_xwayland.insert(on_xwayland.end(), helper.begin(), helper.end());
  const pid_t wayland_pattern = Spawn(on_xwayland, true);
  const pid_t x_pattern = Spawn(helper, true);
  std::this_thread::sleep_for(seconds(2));
  const auto fullscreen = desktop->SwayMsg({"[title=bench]", "fullscreen", "enable"});
  if (fullscreen.exit_code != 0) {
    std::fprintf(stderr, "fullscreen: %s%s\n", fullscreen.out.c_str(), fullscreen.err.c_str());
  }
  const std::vector<ServerProcess> server = CastServer(desktop->Get("XDG_RUNTIME_DIR"));
  const std::vector<ServerProcess> x_server = {{"Xvfb", XServerPid()}};

  std::printf(
      "capture of a %s window with a bar moving 30 times a second, full screen:\n"
      "  portal: XWayland window on headless sway (wlr portal, max 30 frames/s), %zu server processes\n"
      "  X11:    the same helper on Xvfb %s, X11 monitor capturer at 30 frames/s\n"
      "%d rounds of %d s per side after %d s of warm-up; CPU in ms per delivered frame\n",
      size.c_str(), server.size(), x_display.c_str(), rounds, seconds_per_turn, static_cast<int>(kWarmUp.count()));
  auto device = lomund::platform::gfx::CreateGraphicsDevice();
  Turn portal_total, x11_total;
  Ratios ratios;
  for (int round = 0; round < rounds; ++round) {
    Turn a, b;
    if (round % 2 == 0) {
      a = MeasurePortal(device.get(), server, seconds_per_turn);
      b = MeasureX11(device.get(), x_server, seconds_per_turn);
    } else {
      b = MeasureX11(device.get(), x_server, seconds_per_turn);
      a = MeasurePortal(device.get(), server, seconds_per_turn);
    }
    const auto [portal_idle, x11_idle] = IdleRates(server, x_server, seconds_per_turn);
    a.server_idle = portal_idle * a.seconds;
    b.server_idle = x11_idle * b.seconds;
    std::printf("round %d (load %s)\n", round + 1, lomund::bench::LoadAverage().c_str());
    PrintTurn("portal", a, server);
    PrintTurn("X11", b, x_server);
    ratios.Add(a, b);
    portal_total += a;
    x11_total += b;
  }
  std::printf("all rounds\n");
  PrintTurn("portal", portal_total, server);
  PrintTurn("X11", x11_total, x_server);
  Ratios overall;
  overall.Add(portal_total, x11_total);
  std::printf("portal / X11 per frame:\n");
  PrintRange("capture thread", overall.thread.front(), ratios.thread);
  PrintRange("whole process", overall.process.front(), ratios.process);
  PrintRange("process + display server", overall.with_server.front(), ratios.with_server);
  PrintRange("process + what capture adds to it", overall.with_server_capture.front(), ratios.with_server_capture);
  MeasureLatency(device.get(), seconds_per_turn);

  for (pid_t pid : {wayland_pattern, x_pattern}) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
