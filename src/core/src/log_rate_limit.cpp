#include "lomund/log_rate_limit.h"

#include <fmt/format.h>

namespace lomund {

LogRateLimit::LogRateLimit(std::uint32_t burst, std::chrono::seconds period) noexcept
    : burst_(burst), period_(period) {}

LogRateLimit::Verdict LogRateLimit::Admit(SteadyTimePoint now) {
  const std::lock_guard lock(mutex_);
  Verdict verdict;
  if (!started_ || now - period_start_ >= period_) {
    if (dropped_ > 0) {
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - period_start_).count();
      verdict.suffix = fmt::format(" ({} more like this in the last {} s)", dropped_, seconds);
    }
    started_ = true;
    period_start_ = now;
    written_ = 0;
    dropped_ = 0;
  }
  if (written_ >= burst_) {
    ++dropped_;
    return {};
  }
  ++written_;
  verdict.write = true;
  return verdict;
}

}  // namespace lomund
