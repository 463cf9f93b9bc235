// Cost of a log call below the threshold (one atomic load, no allocation) and
// The replaced operator new/delete pair is matched; g++ cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// of a written one (to a file; standard error goes to /dev/null).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lomund/log.h"
#include "lomund/utf.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void BM_SuppressedLogCall(benchmark::State& state) {
  lomund::SetLogLevel(lomund::LogLevel::Warn);
  int value = 42;
  const long before = g_allocations.load();
  for (auto _ : state) {
    LOMUND_LOG_DEBUG("value {} of {}", value, "something");
    benchmark::DoNotOptimize(value);
  }
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - before);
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
