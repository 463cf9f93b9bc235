// The resolve round trip through the daemon host, as the stub makes it: one
// connection to the pipe, "RESOLVE <share link>", the answer line. The stub
// gives the answer 150 ms. Three cases:
// - cold: a host just built and started, its holding clip still building,
//   and the first watch of a code;
// - new watch: a host whose clip is ready, a code not yet watched;
// - warm: a code already watched (Ensure returns at once).
// Each reports the median and 99th percentile of single requests
// (milliseconds) as counters. Run inside the test namespace: a watch makes a
// peer link.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/test/temp_dir.h"
#include "lomund/ui/daemon_host.h"

namespace {

using Clock = std::chrono::steady_clock;

lomund::ui::DaemonHostConfig Config(const std::string& pipe) {
  lomund::ui::DaemonHostConfig config;
  config.rtspPort = 0;
  config.pipeName = pipe;
  config.signalUrl = "";  // no signal server: the watch's own work only
  config.installStub = false;
  return config;
}

// One request as the stub makes it; milliseconds until the whole answer line.
double Resolve(const std::string& pipe, const std::string& code) {
  const auto start = Clock::now();
  int error = 0;
  const int fd = lomund::platform::pipe::ConnectPipe(pipe.c_str(), 100, &error);
  if (fd < 0) throw std::runtime_error("connect failed " + std::to_string(error));
  const std::string request = "RESOLVE https://" + lomund::ui::DaemonHostConfig{}.shareLinkPrefix + code + "\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[256];
  for (ssize_t got; answer.find('\n') == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!answer.starts_with("OK rtspt://")) throw std::runtime_error("unexpected answer " + answer);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void ReportPercentiles(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = samples.back();
}

std::string Code(int n) {
  std::string code = "BENCH" + std::to_string(n);
  code.resize(12, 'Z');
  return code;
}

void BM_ResolveColdHost(benchmark::State& state) {
  lomund::test::TempDir dir;
  const std::string pipe = (dir / "pipe").string();
  std::vector<double> samples;
  for (auto _ : state) {
    lomund::ui::DaemonHost host(Config(pipe));
    host.Start();
    samples.push_back(Resolve(pipe, Code(0)));
    state.SetIterationTime(samples.back() / 1000);
  }
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_ResolveColdHost)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResolveNewWatch(benchmark::State& state) {
  lomund::test::TempDir dir;
  const std::string pipe = (dir / "pipe").string();
  lomund::ui::DaemonHost host(Config(pipe));
  host.Start();
  Resolve(pipe, Code(0));  // waits for the clip
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> samples;
  int n = 1;
  for (auto _ : state) {
    samples.push_back(Resolve(pipe, Code(n++)));
    state.SetIterationTime(samples.back() / 1000);
    if (n % 10 == 0) host.viewing().StopAll();  // keep the number of watches small
  }
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_ResolveNewWatch)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResolveWarm(benchmark::State& state) {
  lomund::test::TempDir dir;
  const std::string pipe = (dir / "pipe").string();
  lomund::ui::DaemonHost host(Config(pipe));
  host.Start();
  Resolve(pipe, Code(0));
  std::vector<double> samples;
  for (auto _ : state) {
    samples.push_back(Resolve(pipe, Code(0)));
    state.SetIterationTime(samples.back() / 1000);
  }
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_ResolveWarm)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
