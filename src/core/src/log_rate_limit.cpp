/*
 * Limits how many log lines each source may write in a period. Up to burst lines are admitted;
 * later ones are counted as dropped. The first line of the next period carries a suffix that
 * reports the drop count. Admit takes the lock, finds or creates the source's budget through
 * BudgetOf, and charges that budget in Spend.
 */
#include "lomund/log_rate_limit.h"

#include <algorithm>

namespace lomund {

LogRateLimit::LogRateLimit(std::uint32_t burst, std::chrono::seconds period) noexcept
    : burst_(burst), period_(period) {}

LogRateLimit::Verdict LogRateLimit::Admit(SteadyTimePoint now, std::string_view source) {
  const std::lock_guard lock(mutex_);
  // Sources are cut to kMaxSourceBytes, so long sources that share that prefix also share one
  // budget.
  return Spend(BudgetOf(now, source.substr(0, kMaxSourceBytes)), now);
}

LogRateLimit::Budget& LogRateLimit::BudgetOf(SteadyTimePoint now, std::string_view source) {
  const auto known = std::find_if(budgets_.begin(), budgets_.end(),
                                  [source](const Budget& budget) { return budget.source == source; });
  if (known != budgets_.end()) return *known;
  if (budgets_.size() < kMaxSources) return budgets_.emplace_back(Budget{.source = std::string(source)});
  // A source whose period is over has nothing left to hold back but its
  // count of dropped lines: its place goes to the new source.
  const auto ended = std::find_if(budgets_.begin(), budgets_.end(),
                                  [&](const Budget& budget) { return now - budget.period_start >= period_; });
  // When every slot belongs to a source still inside its period, the newcomer draws from the
  // single shared budget.
  if (ended == budgets_.end()) return shared_;
  *ended = Budget{.source = std::string(source)};
  return *ended;
}

LogRateLimit::Verdict LogRateLimit::Spend(Budget& budget, SteadyTimePoint now) const {
  Verdict verdict;
  // A budget that sat idle for several periods is reset only at its next line, so the reported
  // seconds can exceed the period.
  if (!budget.started || now - budget.period_start >= period_) {
    if (budget.dropped > 0) {
      // Rounds up: 2.3 s since the period began is reported as 3 s.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - budget.period_start).count();
      verdict.suffix = fmt::format(" ({} more like this in the last {} s)", budget.dropped, seconds);
    }
    budget.started = true;
    budget.period_start = now;
    budget.written = 0;
    budget.dropped = 0;
  }
  if (budget.written >= burst_) {
    ++budget.dropped;
    return {};
  }
  ++budget.written;
  verdict.write = true;
  return verdict;
}

}  // namespace lomund
