/*
 * Helpers that check the level first, so arguments are formatted only when that level is enabled,
 * then pass the finished text to RtcLog.
 */
#pragma once
// Writing to the sink InitLogger installed.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "lomund/rtc/log.h"

namespace lomund::rtc {

bool RtcLogEnabled(LogLevel level);
void RtcLog(LogLevel level, std::string message);

// fmt::format_string checks the format against the argument types at compile time.
template <typename... Args>
void RtcWarn(fmt::format_string<Args...> format, Args&&... args) {
  if (RtcLogEnabled(LogLevel::Warning)) RtcLog(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void RtcDebug(fmt::format_string<Args...> format, Args&&... args) {
  if (RtcLogEnabled(LogLevel::Debug)) RtcLog(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lomund::rtc
