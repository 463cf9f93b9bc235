#include "lomund/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lomund/control_character.h"
#include "lomund/utf.h"

namespace lomund {
namespace {

constexpr std::int32_t kInitialState = static_cast<std::int32_t>(LogLevel::Warn) | detail::kLogLevelUnread;

std::atomic<std::int32_t> g_state{kInitialState};
std::once_flag g_init_once;
std::mutex g_log_mutex;
// All guarded by g_log_mutex.
std::FILE* g_log_file = nullptr;
std::string g_log_path;
std::uint64_t g_log_size_cap = kLogFileSizeCap;
std::uint64_t g_log_size = 0;

void EnsureInitialised() { std::call_once(g_init_once, InitialiseLogLevel); }

// Creates or empties the file for this user alone; null on failure.
std::FILE* OpenPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // A file made earlier by a more open version of the program.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

std::string RotatedPath(const std::string& path) { return path + ".1"; }

// Moves the full file aside and starts a new one. Called with the log lock
// held; when the new file cannot be made, writing to the file stops.
void RotateLogFile() {
  std::fclose(g_log_file);
  std::rename(g_log_path.c_str(), RotatedPath(g_log_path).c_str());
  g_log_file = OpenPrivateFile(g_log_path);
  g_log_size = 0;
}

// Keeps what an earlier run wrote to `path` as the rotated copy, readable by
// this user alone. Only a regular file with lines in it is moved.
void KeepEarlierRun(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat status {};
  const bool earlier_lines = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
                             ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (earlier_lines) std::rename(path.c_str(), RotatedPath(path).c_str());
}

void AppendSanitised(std::string& line, std::string_view message) {
  for (const char c : message) {
    line.push_back(IsControlCharacter(c) ? kControlCharacterShown : c);
  }
}

}  // namespace

namespace detail {

std::int32_t LoadLogState() noexcept { return g_state.load(std::memory_order_relaxed); }

LogLevel ReadLogLevelSlow() noexcept {
  try {
    EnsureInitialised();
  } catch (...) {
    // call_once can only fail on a broken thread library; keep the default.
  }
  return static_cast<LogLevel>(g_state.load(std::memory_order_relaxed) & ~kLogLevelUnread);
}

}  // namespace detail

void InitialiseLogLevel() {
  LogLevel level = LogLevel::Warn;
  const char* value = std::getenv("LOMUND_LOG");
  // Values that would not fit a 32-byte buffer count as unreadable.
  if (value != nullptr && value[0] != '\0' && std::strlen(value) <= 31) {
    level = ParseLogLevel(value, LogLevel::Warn);
  }
  g_state.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
}

void SetLogLevel(LogLevel level) {
  EnsureInitialised();
  g_state.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
}

LogLevel ParseLogLevel(const char* text, LogLevel fallback) noexcept {
  if (text == nullptr) return fallback;
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == text) return static_cast<LogLevel>(i);
  }
  return fallback;
}

std::string_view LogLevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info ";
    case LogLevel::Warn: return "warn ";
    case LogLevel::Error: return "error";
  }
  return "?????";
}

std::string LogTimestamp() {
  static const bool tz_ready = (tzset(), true);
  (void)tz_ready;
  const auto now = std::chrono::time_point_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(std::chrono::system_clock::now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  const long offset = localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
  const auto local_ticks = now.time_since_epoch() + std::chrono::seconds(offset);
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(local_ticks);
  return fmt::format("{:%H:%M:%S}", millis);
}

void WriteLog(LogLevel level, std::string_view message, const std::source_location& location) {
  std::string line = fmt::format("{} {} {}@{}: ", LogTimestamp(), LogLevelName(level),
                                 ShortFunctionName(location.function_name()), location.line());
  AppendSanitised(line, message);
  line.push_back('\n');

  const std::lock_guard lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (g_log_file != nullptr && g_log_size > 0 && g_log_size + line.size() > g_log_size_cap) RotateLogFile();
  if (g_log_file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), g_log_file);
    std::fflush(g_log_file);
    g_log_size += line.size();
  }
}

bool OpenLogFile(const std::wstring& path, std::uint64_t size_cap) {
  std::string narrow = WideToUtf8(path);
  KeepEarlierRun(narrow);
  std::FILE* file = OpenPrivateFile(narrow);
  if (file == nullptr) return false;
  std::FILE* previous = nullptr;
  {
    const std::lock_guard lock(g_log_mutex);
    previous = g_log_file;
    g_log_file = file;
    g_log_path = std::move(narrow);
    g_log_size_cap = size_cap;
    g_log_size = 0;
  }
  if (previous != nullptr) std::fclose(previous);
  return true;
}

std::wstring LogFilePath() {
  const std::lock_guard lock(g_log_mutex);
  return g_log_file != nullptr ? Utf8ToWide(g_log_path) : std::wstring();
}

}  // namespace lomund
