#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lomund/log_rate_limit.h"
#include "lomund/test/log_capture.h"

namespace {

using namespace std::chrono_literals;
using lomund::LogRateLimit;

TEST(LogRateLimit, WritesTheFirstFewThenCarriesTheCountOnTheNextPeriodsFirstLine) {
  LogRateLimit limit(3, 10s);
  const lomund::SteadyTimePoint start{};
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    std::string suffix;
  } steps[] = {
      {0ms, true, ""},
      {1ms, true, ""},
      {2ms, true, ""},
      {3ms, false, ""},
      {9'999ms, false, ""},
      {10'000ms, true, " (2 more like this in the last 10 s)"},
      {10'001ms, true, ""},
      {10'002ms, true, ""},
      {10'003ms, false, ""},
      // A quiet spell: the next period starts with the one dropped line.
      {60'000ms, true, " (1 more like this in the last 50 s)"},
      // Nothing dropped in that period: no count.
      {75'000ms, true, ""},
  };
  for (const Step& step : steps) {
    const LogRateLimit::Verdict verdict = limit.Admit(start + step.at);
    EXPECT_EQ(verdict.write, step.write) << step.at.count();
    EXPECT_EQ(verdict.suffix, step.suffix) << step.at.count();
  }
}

TEST(LogRateLimit, AFloodFromManyThreadsWritesABoundedNumberOfLinesPerCallSite) {
  lomund::test::LogCapture capture(lomund::LogLevel::Warn);
  constexpr int kThreads = 4;
  constexpr int kEach = 2'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        LOMUND_LOG_WARN_LIMITED("bad answer {} from thread {}", i, t);
        LOMUND_LOG_WARN_LIMITED("second site {}", i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One period at most has passed for a machine that is not stalled for a
  // minute; allow two.
  const int first = capture.Count("bad answer");
  const int second = capture.Count("second site");
  EXPECT_GE(first, 5);
  EXPECT_LE(first, 2 * 5);
  EXPECT_GE(second, 5);
  EXPECT_LE(second, 2 * 5);
}

TEST(LogRateLimit, EachSourceHasItsOwnBudgetAndTheSourcesKeptAreBounded) {
  LogRateLimit limit(2, 10s);
  const lomund::SteadyTimePoint start{};
  // One source spends its budget: another is still written.
  for (int i = 0; i < 10; ++i) limit.Admit(start, "stranger");
  EXPECT_TRUE(limit.Admit(start, "user").write);
  EXPECT_FALSE(limit.Admit(start, "stranger").write);
  // Only the first bytes of a source tell it apart.
  const std::string long_source(LogRateLimit::kMaxSourceBytes, 'x');
  EXPECT_TRUE(limit.Admit(start, long_source + "a").write);
  EXPECT_TRUE(limit.Admit(start, long_source + "b").write);
  EXPECT_FALSE(limit.Admit(start, long_source + "c").write);
  // Beyond the sources kept, every further source shares one budget...
  for (std::size_t i = 3; i < LogRateLimit::kMaxSources; ++i) limit.Admit(start, fmt::format("peer {}", i));
  EXPECT_TRUE(limit.Admit(start, "one more").write);
  EXPECT_TRUE(limit.Admit(start, "and another").write);
  EXPECT_FALSE(limit.Admit(start, "and a third").write);
  // ...until a kept source's period is over and its place is free again.
  const auto later = start + 10s;
  EXPECT_TRUE(limit.Admit(later, "newcomer").write);
  EXPECT_TRUE(limit.Admit(later, "newcomer").write);
  EXPECT_FALSE(limit.Admit(later, "newcomer").write);
}

TEST(LogRateLimit, AFloodFromOneSourceHidesNoOtherSourceAtACallSite) {
  lomund::test::LogCapture capture(lomund::LogLevel::Warn);
  const auto refuse = [](int uid) { LOMUND_LOG_WARN_LIMITED_FOR(uid, "refused a caller of uid {}", uid); };
  for (int i = 0; i < 1'000; ++i) refuse(65534);
  refuse(1000);
  EXPECT_LE(capture.Count("uid 65534"), 2 * 5);
  EXPECT_EQ(capture.Count("uid 1000"), 1);
}

TEST(LogRateLimit, BelowTheThresholdNothingIsFormattedOrCounted) {
  lomund::test::LogCapture capture(lomund::LogLevel::Error);
  LogRateLimit limit(1, 10s);
  for (int i = 0; i < 3; ++i) LOMUND_LOG_LIMITED_AT(limit, lomund::LogLevel::Warn, "hidden {}", i);
  // The suppressed warnings were never admitted: the first admitted one
  // carries no count.
  const LogRateLimit::Verdict verdict = limit.Admit(lomund::SteadyClock::now());
  EXPECT_TRUE(verdict.write);
  EXPECT_EQ(verdict.suffix, "");
  EXPECT_EQ(capture.Count("hidden"), 0);
}

}  // namespace
