// Files of the native stub: paths are the UTF-8 form of the stub's text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "system.h"

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";
// The log keeps resolved links, so it stays private to the user and is
// started afresh before it grows large.
constexpr off_t kLogRestartBytes = 1024 * 1024;

bool NativePath(const Unit* path, char (&out)[kPathBytes]) { return Utf16ToUtf8(path, out, kPathBytes) > 0; }

// Opens without waiting: a FIFO planted at the path would otherwise hold the
// stub until someone opened its other end. Only a regular file is kept; the
// descriptor or -1.
int OpenRegularFile(const char* path, int flags, mode_t mode = 0) {
  const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ModulePath(Unit* out, std::size_t capacity) {
  out[0] = 0;
  char path[kPathBytes];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
  std::size_t count = static_cast<std::size_t>(length);
  constexpr std::size_t kSuffixLength = sizeof kDeletedSuffix - 1;
  if (count > kSuffixLength) {
    bool deleted = true;
    for (std::size_t i = 0; i < kSuffixLength; ++i) deleted &= path[count - kSuffixLength + i] == kDeletedSuffix[i];
    if (deleted) count -= kSuffixLength;
  }
  return Utf8ToUtf16(path, count, out, capacity) > 0;
}

long ReadFileStart(const Unit* path, char* bytes, std::size_t capacity) {
  char native[kPathBytes];
  if (!NativePath(path, native)) return -1;
  const int fd = OpenRegularFile(native, O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t count = ::read(fd, bytes, capacity);
  ::close(fd);
  return static_cast<long>(count);
}

void AppendToLog(const Unit* path, const char* bytes, std::size_t count) {
  char native[kPathBytes];
  if (!NativePath(path, native)) return;
  const int fd = OpenRegularFile(native, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > kLogRestartBytes) {
    [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
  }
  [[maybe_unused]] const ssize_t written = ::write(fd, bytes, count);
  ::close(fd);
}

bool FileExists(const Unit* path) {
  char native[kPathBytes];
  struct stat info {};
  return NativePath(path, native) && ::stat(native, &info) == 0;
}
