// Cost of a log call below the threshold (one atomic load, no allocation) and
// of a written one (to a file; standard error goes to /dev/null).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "allocation_counter.h"
#include "lomund/log.h"
#include "lomund/utf.h"

namespace {

void BM_SuppressedLogCall(benchmark::State& state) {
  lomund::SetLogLevel(lomund::LogLevel::Warn);
  int value = 42;
  const std::int64_t before = lomund::bench::AllocationCount();
  for (auto _ : state) {
    LOMUND_LOG_DEBUG("value {} of {}", value, "something");
    benchmark::DoNotOptimize(value);
  }
  state.counters["allocs"] = static_cast<double>(lomund::bench::AllocationCount() - before);
}
BENCHMARK(BM_SuppressedLogCall);

void BM_WrittenLogCall(benchmark::State& state) {
  const int null = ::open("/dev/null", O_WRONLY);
  const int saved = ::dup(2);
  ::dup2(null, 2);
  lomund::OpenLogFile(lomund::Utf8ToWide("/tmp/lomund-bench.log"));
  lomund::SetLogLevel(lomund::LogLevel::Warn);
  int value = 42;
  for (auto _ : state) {
    LOMUND_LOG_WARN("value {} of {}", value, "something");
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  ::unlink("/tmp/lomund-bench.log");
}
BENCHMARK(BM_WrittenLogCall);

}  // namespace
