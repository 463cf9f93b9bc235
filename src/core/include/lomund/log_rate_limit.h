#pragma once
// Warnings that someone outside can cause as often as they like (a peer's bad
// message, a refused connection) go through a rate limit: in each period the
// first few are written, the rest only counted, and the count rides on the
// first line written after the period ends. Each source (a peer, a uid, a
// client) has a budget of its own, so that one source's lines never hide
// another's; a limit keeps a bounded number of sources, and the sources
// beyond them share one budget.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "lomund/clock.h"
#include "lomund/log.h"

namespace lomund {

class LogRateLimit {
 public:
  static constexpr std::uint32_t kDefaultBurst = 5;
  static constexpr std::chrono::seconds kDefaultPeriod{60};
  // Sources with a budget of their own; the longest source text kept.
  static constexpr std::size_t kMaxSources = 8;
  static constexpr std::size_t kMaxSourceBytes = 64;

  // What to do with one message: drop it, or write it with the suffix (empty
  // unless messages were dropped since the last one written).
  struct Verdict {
    bool write = false;
    std::string suffix;
  };

  explicit LogRateLimit(std::uint32_t burst = kDefaultBurst, std::chrono::seconds period = kDefaultPeriod) noexcept;

  // Thread-safe. A message from `source` (none: the one source of a call
  // site); only its first kMaxSourceBytes bytes tell sources apart.
  Verdict Admit(SteadyTimePoint now, std::string_view source = {});

 private:
  struct Budget {
    std::string source;
    bool started = false;
    SteadyTimePoint period_start{};
    std::uint32_t written = 0;
    std::uint64_t dropped = 0;
  };

  Budget& BudgetOf(SteadyTimePoint now, std::string_view source);
  Verdict Spend(Budget& budget, SteadyTimePoint now) const;

  const std::uint32_t burst_;
  const std::chrono::seconds period_;
  std::mutex mutex_;
  std::vector<Budget> budgets_;  // guarded by mutex_; at most kMaxSources
  Budget shared_;                // guarded by mutex_; every further source
};

// The text a source is told apart by: a number or a text as it stands.
template <typename Source>
std::string LogSourceText(const Source& source) {
  if constexpr (std::is_convertible_v<const Source&, std::string_view>) {
    return std::string(std::string_view(source));
  } else {
    return fmt::to_string(source);
  }
}

}  // namespace lomund

// Writes the message when the verdict `admit` (an expression, evaluated only
// when the level is wanted) lets it through.
#define LOMUND_LOG_IF_ADMITTED(admit, level, message_format, ...)                                      \
  do {                                                                                                  \
    if (::lomund::CurrentLogLevel() <= (level)) {                                                       \
      if (auto lomund_verdict = (admit); lomund_verdict.write) {                                        \
        ::lomund::WriteLog((level),                                                                     \
                           ::fmt::format(message_format __VA_OPT__(, ) __VA_ARGS__) + lomund_verdict.suffix, \
                           ::std::source_location::current());                                          \
      }                                                                                                 \
    }                                                                                                   \
  } while (0)

// Like LOMUND_LOG_AT, through the given rate limit's budget for `source`.
#define LOMUND_LOG_LIMITED_FOR_AT(limit, source, level, message_format, ...)                                \
  LOMUND_LOG_IF_ADMITTED((limit).Admit(::lomund::SteadyClock::now(), ::lomund::LogSourceText(source)), level, \
                         message_format __VA_OPT__(, ) __VA_ARGS__)

// Like LOMUND_LOG_AT, through the given rate limit (the call site's one source).
#define LOMUND_LOG_LIMITED_AT(limit, level, message_format, ...) \
  LOMUND_LOG_LIMITED_FOR_AT(limit, ::std::string_view(), level, message_format __VA_OPT__(, ) __VA_ARGS__)

// A warning with a rate limit of its own call site and `source` (a peer id, a
// uid, a client number): one source's warnings do not hide another's.
#define LOMUND_LOG_WARN_LIMITED_FOR(source, message_format, ...)                                        \
  do {                                                                                                  \
    static ::lomund::LogRateLimit lomund_call_site_limit;                                               \
    LOMUND_LOG_LIMITED_FOR_AT(lomund_call_site_limit, source, ::lomund::LogLevel::Warn,                 \
                              message_format __VA_OPT__(, ) __VA_ARGS__);                               \
  } while (0)

// A warning with a rate limit of its own call site.
#define LOMUND_LOG_WARN_LIMITED(message_format, ...) \
  LOMUND_LOG_WARN_LIMITED_FOR(::std::string_view(), message_format __VA_OPT__(, ) __VA_ARGS__)
