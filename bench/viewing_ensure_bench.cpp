// Viewing::Ensure with the holding clip ready, as the resolve thread calls
// it while the stub waits: the first call of the process (cold) and the
// following ones (warm), p50 and p99, and the resident memory each watch
// adds. Each watch makes an answering link and a viewer signal client
// (against an in-process signal server), so run it inside a namespace like
// the tests':
//   unshare --net sh -c 'ip link set lo up; ip link add lmd0 type veth peer name lmd1;
//     ip addr add 198.18.0.1/24 dev lmd0; ip link set lmd0 up; ip link set lmd1 up;
//     build/release/bench/bench_viewing_ensure'

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lomund/daemon/stream_registry.h"
#include "lomund/session/viewing.h"
#include "lomund/signal_server/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWatches = 50;

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double EnsureMs(lomund::session::Viewing& viewing, const std::string& token) {
  const auto start = Clock::now();
  viewing.Ensure(token);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  lomund::signal_server::ServerOptions options;
  options.keepRecords = false;
  lomund::signal_server::Server signal(options);
  lomund::daemon::StreamRegistry registry;
  lomund::session::ViewingConfig config;
  config.signalUrl = signal.SignalUrl();
  lomund::session::Viewing viewing(&registry, config);
  // The clip takes about a second to build; give it ample time.
  std::this_thread::sleep_for(std::chrono::seconds(10));

  const double cold = EnsureMs(viewing, "COLD00000000");
  const bool card = !registry.Find("COLD00000000")->GetParameterSets().empty();
  viewing.StopAll();

  const double before = ResidentMiB();
  std::vector<double> warm;
  for (int i = 0; i < kWatches; ++i) warm.push_back(EnsureMs(viewing, fmt::format("WARM{:08}", i)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double after = ResidentMiB();
  viewing.StopAll();

  fmt::print("cold Ensure: {:.2f} ms (card {})\n", cold, card ? "ready" : "NOT ready");
  fmt::print("warm Ensure over {} watches: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", kWatches,
             Percentile(warm, 0.5), Percentile(warm, 0.99), Percentile(warm, 1.0));
  fmt::print("resident memory per watch: {:.2f} MiB ({:.1f} MiB for {} watches)\n", (after - before) / kWatches,
             after - before, kWatches);
  return 0;
}
