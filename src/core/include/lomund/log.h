#pragma once
// The process-wide logger: one line per message to standard error and, once
// opened, to the log file. Call sites test the threshold before formatting.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace lomund {

enum class LogLevel : std::int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

namespace detail {
// The threshold, with kLogLevelUnread set until LOMUND_LOG has been read.
inline constexpr std::int32_t kLogLevelUnread = 0x100;
LogLevel ReadLogLevelSlow() noexcept;
std::int32_t LoadLogState() noexcept;
}  // namespace detail

// The current threshold; reads LOMUND_LOG once on first use.
inline LogLevel CurrentLogLevel() noexcept {
  const std::int32_t state = detail::LoadLogState();
  if (state & detail::kLogLevelUnread) [[unlikely]] {
    return detail::ReadLogLevelSlow();
  }
  return static_cast<LogLevel>(state);
}

// Sets the threshold; an explicit level wins over LOMUND_LOG.
void SetLogLevel(LogLevel level);

// Writes one line whatever the threshold.
void WriteLog(LogLevel level, std::string_view message, const std::source_location& location);

// The size at which the log file is renamed to its name + ".1" (replacing an
// older one) and a new file started.
inline constexpr std::uint64_t kLogFileSizeCap = 10 * 1024 * 1024;

// Opens the log file every later line also goes to, readable by this user
// only. What an earlier run left in it becomes the rotated copy (its name +
// ".1"), and the file starts empty. Returns false when the file cannot be
// opened; the file in use stays.
bool OpenLogFile(const std::wstring& path, std::uint64_t size_cap = kLogFileSizeCap);

// The path of the open log file; empty while there is none.
std::wstring LogFilePath();

// The pieces of a line, exposed for tests.
void InitialiseLogLevel();
LogLevel ParseLogLevel(const char* text, LogLevel fallback) noexcept;
std::string ShortFunctionName(std::string_view signature);
std::string LogTimestamp();
std::string_view LogLevelName(LogLevel level) noexcept;

}  // namespace lomund

#define LOMUND_LOG_AT(level, message_format, ...)                                                   \
  do {                                                                                      \
    if (::lomund::CurrentLogLevel() <= (level)) {                                           \
      ::lomund::WriteLog((level), ::fmt::format(message_format __VA_OPT__(, ) __VA_ARGS__),         \
                         ::std::source_location::current());                                \
    }                                                                                       \
  } while (0)

#define LOMUND_LOG_TRACE(message_format, ...) LOMUND_LOG_AT(::lomund::LogLevel::Trace, message_format __VA_OPT__(, ) __VA_ARGS__)
#define LOMUND_LOG_DEBUG(message_format, ...) LOMUND_LOG_AT(::lomund::LogLevel::Debug, message_format __VA_OPT__(, ) __VA_ARGS__)
#define LOMUND_LOG_INFO(message_format, ...) LOMUND_LOG_AT(::lomund::LogLevel::Info, message_format __VA_OPT__(, ) __VA_ARGS__)
#define LOMUND_LOG_WARN(message_format, ...) LOMUND_LOG_AT(::lomund::LogLevel::Warn, message_format __VA_OPT__(, ) __VA_ARGS__)
#define LOMUND_LOG_ERROR(message_format, ...) LOMUND_LOG_AT(::lomund::LogLevel::Error, message_format __VA_OPT__(, ) __VA_ARGS__)
