#include "stub_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "files.h"

namespace {

// The log keeps resolved links, so it stays private to the user and is
// started afresh before it grows large.
constexpr off_t kLogRestartBytes = 1024 * 1024;
constexpr std::size_t kErrorMessageCapacity = 512;

bool EndsAuthority(Unit unit) {
  return unit == 0 || unit == u'/' || unit == u'?' || unit == u'#' || unit == u' ' || unit == u'\t' || unit == u'"';
}

void AppendAscii(Unit* out, std::size_t capacity, const char* text) {
  Unit converted[64];
  std::size_t length = 0;
  for (; text[length] != '\0' && length + 1 < sizeof converted / sizeof(Unit); ++length) {
    converted[length] = static_cast<Unit>(text[length]);
  }
  converted[length] = 0;
  AppendBounded(out, capacity, converted);
}

void MakeLoggable(const Unit* text, Unit* out, std::size_t capacity) {
  if (capacity == 0) return;
  std::size_t length = 0;
  for (const Unit* at = text; *at != 0 && length + 1 < capacity;) {
    if (StartsWithText(at, u"://")) {
      for (int i = 0; i < 3 && length + 1 < capacity; ++i) out[length++] = *at++;
      const Unit* end = at;
      const Unit* after_user = nullptr;
      for (; !EndsAuthority(*end); ++end) {
        if (*end == u'@') after_user = end + 1;
      }
      if (after_user != nullptr) at = after_user;
      continue;
    }
    out[length++] = *at < 0x20 || *at == 0x7F ? u'?' : *at;
    ++at;
  }
  out[length] = 0;
}

}  // namespace

void LogLine(const StubConfig* config, const Unit* directory, const Unit* message) {
  if (!config->log) return;
  char path[kPathBytes];
  if (!PathInDirectory(directory, u"lomund-stub.log", path)) return;

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d  ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  Unit line[kPathCapacity];
  line[0] = 0;
  AppendAscii(line, kPathCapacity, stamp);
  AppendBounded(line, kPathCapacity, message);
  AppendBounded(line, kPathCapacity, u"\r\n");
  char bytes[kPathCapacity];
  const std::size_t count = Utf16ToUtf8(line, bytes, sizeof bytes);
  if (count == 0) return;

  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > kLogRestartBytes) {
    [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
  }
  [[maybe_unused]] const ssize_t written = ::write(fd, bytes, count);
  ::close(fd);
}

void LogError(const StubConfig* config, const Unit* directory, const Unit* message, unsigned long error) {
  if (!config->log) return;
  Unit text[kErrorMessageCapacity] = {};
  AppendBounded(text, kErrorMessageCapacity, message);
  char code[40];
  std::snprintf(code, sizeof code, " (error %lu)", error);
  AppendAscii(text, kErrorMessageCapacity, code);
  LogLine(config, directory, text);
}

void LogOutsideText(const StubConfig* config, const Unit* directory, const Unit* label, const Unit* text) {
  if (!config->log) return;
  Unit message[kPathCapacity];
  message[0] = 0;
  const std::size_t length = AppendBounded(message, kPathCapacity, label);
  MakeLoggable(text, message + length, kPathCapacity - length);
  LogLine(config, directory, message);
}
