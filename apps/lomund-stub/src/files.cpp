#include "files.h"

#include <unistd.h>

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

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

void ModuleDirectory(Unit* out, std::size_t capacity) {
  if (!ModulePath(out, capacity)) return;
  std::size_t cut = 0;
  for (std::size_t i = 0; out[i] != 0; ++i) {
    if (out[i] == u'/' || out[i] == u'\\') cut = i + 1;
  }
  out[cut] = 0;
}

bool PathInDirectory(const Unit* directory, const Unit* name, char (&out)[kPathBytes]) {
  Unit joined[kPathCapacity];
  joined[0] = 0;
  std::size_t length = 0;
  if (!AppendWhole(joined, kPathCapacity, &length, directory) || !AppendWhole(joined, kPathCapacity, &length, name)) {
    return false;
  }
  return Utf16ToUtf8(joined, out, kPathBytes) > 0;
}
