// What lomund-stub costs VRChat per link: the resolve round trip from starting
// the stub until it has ended, against what VRChat's own resolver costs to
// start and end (`yt-dlp --version`), and the pass-through overhead against
// calling the original directly. The round trip is measured twice: against a
// resolver answering at once (the stub's own cost) and against lomund-ui's
// daemon host, whose resolver starts a watch for each new link, with a signal
// server of its own on loopback. Each benchmark reports the median and 99th
// percentile of single runs as counters (milliseconds). A watch makes a peer
// link, so run inside a network namespace:
//   unshare --net sh -c 'ip link set lo up; build/release/bench/bench_stub'


#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lomund/daemon/resolve_service.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/fake_resolver.h"
#include "lomund/test/temp_dir.h"
#include "lomund/ui/daemon_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv with standard output on a pipe read to its end; returns the time
// until the process ended and the CPU time it used (with its children), which
// a loaded machine disturbs less.
struct Timing {
  double exit_ms = 0;
  double cpu_ms = 0;
};

Timing Spawn(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start " + argv[0]);
  }
  Timing timing;
  char buffer[4096];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  timing.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  timing.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return timing;
}

void ReportPercentiles(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

// A Tools folder with the stub as yt-dlp.exe beside a fake original.
struct ToolsFolder {
  lomund::test::TempDir dir;
  std::string stub = (dir / "yt-dlp.exe").string();
  std::string original = (dir / "yt-dlp-lomund-orig.exe").string();
  std::string pipe = (dir / "pipe").string();

  ToolsFolder() {
    fs::copy_file(LOMUND_STUB_PATH, stub);
    lomund::test::WriteFakeResolver(original);
    lomund::test::WriteFile(dir / "lomund-stub.cfg", "pipe=" + pipe + "\r\n");
  }

  Timing Resolve(const std::string& link) const { return Spawn({stub, "--no-warnings", "-j", link}); }
};

void WaitForPipe(const std::string& pipe) {
  while (!fs::exists(pipe)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_StubResolveRoundTrip(benchmark::State& state) {
  ToolsFolder tools;
  lomund::daemon::ResolveService service(tools.pipe, [](const std::string&) {
    return lomund::daemon::ResolveResult{lomund::daemon::ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/ABCDEFGHJKMN", ""};
  });
  service.Start();
  WaitForPipe(tools.pipe);
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(tools.Resolve("https://lomund.app/s/ABCDEFGHJKMN").exit_ms);
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_StubResolveRoundTrip)->Iterations(500)->Unit(benchmark::kMillisecond);

// The same round trip against the resolver lomund-ui serves, each run with a
// link not yet watched, as VRChat hands over when a player opens a share.
void BM_StubResolveDaemonHost(benchmark::State& state) {
  ToolsFolder tools;
  lomund::ui::DaemonHostConfig config;
  config.rtspPort = 0;
  config.pipeName = tools.pipe;
  lomund::signal_server::ServerOptions options;
  options.keepRecords = false;
  lomund::signal_server::Server signal(options);
  config.signalUrl = signal.SignalUrl();
  config.installStub = false;
  const std::string prefix = "https://" + config.shareLinkPrefix;
  lomund::ui::DaemonHost host(config);
  host.Start();
  WaitForPipe(tools.pipe);
  tools.Resolve(prefix + "STUBWARMUP00");  // waits for the holding clip
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    std::string code = "STUB" + std::to_string(n++);
    code.resize(12, 'Z');
    samples.push_back(tools.Resolve(prefix + code).exit_ms);
    if (n % 10 == 0) host.viewing().StopAll();  // keep the number of watches small
  }
  host.Stop();
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_StubResolveDaemonHost)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_YtDlpVersion(benchmark::State& state) {
  if (!fs::exists("/usr/bin/yt-dlp")) {
    state.SkipWithError("yt-dlp is not installed");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(Spawn({"/usr/bin/yt-dlp", "--version"}).exit_ms);
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_YtDlpVersion)->Iterations(50)->Unit(benchmark::kMillisecond);

// The floor under both: starting the smallest program there is.
void BM_StartTrue(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(Spawn({"/bin/true"}).exit_ms);
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_StartTrue)->Iterations(300)->Unit(benchmark::kMillisecond);

// Runs alternate between the stub and the original, so that both meet the
// same load; "added" is the median of the paired differences.
void BM_PassThroughOverhead(benchmark::State& state) {
  ToolsFolder tools;
  std::vector<double> direct, via_stub, added, added_cpu;
  for (auto _ : state) {
    const Timing alone = Spawn({tools.original, "--version"});
    const Timing passed = Spawn({tools.stub, "--version"});
    direct.push_back(alone.exit_ms);
    via_stub.push_back(passed.exit_ms);
    added.push_back(passed.exit_ms - alone.exit_ms);
    added_cpu.push_back(passed.cpu_ms - alone.cpu_ms);
  }
  const auto median = [](std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  };
  state.counters["direct_p50_ms"] = median(direct);
  state.counters["stub_p50_ms"] = median(via_stub);
  state.counters["added_p50_ms"] = median(added);
  state.counters["added_cpu_p50_ms"] = median(added_cpu);
}
BENCHMARK(BM_PassThroughOverhead)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
