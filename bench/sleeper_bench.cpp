// Lateness and thread CPU time of PreciseSleeper at 30 and 60 frames a second.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "lomund/clock.h"

namespace {

// Reads only the calling thread's CPU time, so spinning inside the sleeper counts but other
// threads do not.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_PacedLoop(benchmark::State& state) {
  // Arg 30 gives a period of 33,333,333 ns; arg 60 gives 16,666,666 ns.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / state.range(0));
  lomund::PreciseSleeper sleeper;
  std::vector<double> lateness;
  const double cpu_before = ThreadCpuNs();
  auto deadline = lomund::SteadyClock::now();
  for (auto _ : state) {
    // Deadlines step from a fixed start, not from each wake, so one late wake does not delay later
    // deadlines.
    deadline += period;
    sleeper.SleepUntil(deadline);
    lateness.push_back(static_cast<double>((lomund::SteadyClock::now() - deadline).count()));
  }
  std::sort(lateness.begin(), lateness.end());
  state.counters["late_p50_us"] = lateness[lateness.size() / 2] / 1000;
  // With 120 iterations, 120 * 99 / 100 = 118 picks the second-largest sample.
  state.counters["late_p99_us"] = lateness[lateness.size() * 99 / 100] / 1000;
  state.counters["cpu_per_sleep_us"] = (ThreadCpuNs() - cpu_before) / static_cast<double>(lateness.size()) / 1000;
}
BENCHMARK(BM_PacedLoop)->Arg(30)->Arg(60)->Iterations(120)->UseRealTime();

}  // namespace
