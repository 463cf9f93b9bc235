#pragma once
// Warnings that someone outside can cause as often as they like (a peer's bad
// message, a refused connection) go through a rate limit: in each period the
// first few are written, the rest only counted, and the count rides on the
// first line written after the period ends.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "lomund/clock.h"
#include "lomund/log.h"

namespace lomund {

class LogRateLimit {
 public:
  static constexpr std::uint32_t kDefaultBurst = 5;
  static constexpr std::chrono::seconds kDefaultPeriod{60};

  // What to do with one message: drop it, or write it with the suffix (empty
  // unless messages were dropped since the last one written).
  struct Verdict {
    bool write = false;
    std::string suffix;
  };

  explicit LogRateLimit(std::uint32_t burst = kDefaultBurst, std::chrono::seconds period = kDefaultPeriod) noexcept;

  // Thread-safe.
  Verdict Admit(SteadyTimePoint now);

 private:
  const std::uint32_t burst_;
  const std::chrono::seconds period_;
  std::mutex mutex_;
  bool started_ = false;            // guarded by mutex_
  SteadyTimePoint period_start_{};  // guarded by mutex_
  std::uint32_t written_ = 0;       // guarded by mutex_
  std::uint64_t dropped_ = 0;       // guarded by mutex_
};

}  // namespace lomund

// Like LOMUND_LOG_AT, through the given rate limit.
#define LOMUND_LOG_LIMITED_AT(limit, level, message_format, ...)                                        \
  do {                                                                                                  \
    if (::lomund::CurrentLogLevel() <= (level)) {                                                       \
      if (auto lomund_verdict = (limit).Admit(::lomund::SteadyClock::now()); lomund_verdict.write) {    \
        ::lomund::WriteLog((level),                                                                     \
                           ::fmt::format(message_format __VA_OPT__(, ) __VA_ARGS__) + lomund_verdict.suffix, \
                           ::std::source_location::current());                                          \
      }                                                                                                 \
    }                                                                                                   \
  } while (0)

// A warning with a rate limit of its own call site.
#define LOMUND_LOG_WARN_LIMITED(message_format, ...)                                                    \
  do {                                                                                                  \
    static ::lomund::LogRateLimit lomund_call_site_limit;                                               \
    LOMUND_LOG_LIMITED_AT(lomund_call_site_limit, ::lomund::LogLevel::Warn,                             \
                          message_format __VA_OPT__(, ) __VA_ARGS__);                                   \
  } while (0)
