/*
 * Writes a file's new content to a temporary file in the same folder, then gives it its
 * permissions, flushes it and renames it over the target. CopyReplacing and WriteReplacing differ
 * only in the fill step they pass to Replace. Any failure removes the temporary file and throws a
 * filesystem_error that carries the first errno. RemoveReplacementLeftovers deletes temporary
 * files that match the name pattern Replace uses.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "lomund/platform/sys/file_descriptor.h"

namespace lomund::daemon {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Throw(const char* what, const fs::path& a, const fs::path& b, int error) {
  // The error code uses the generic category and names both paths.
  throw fs::filesystem_error(what, a, b, std::error_code(error, std::generic_category()));
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      // Retries after signals and after short writes. Returns false with errno left by the failed
      // write.
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// mkostemp puts six letters or digits in place of the X's.
constexpr std::string_view kTemporarySuffix = "XXXXXX";

// The temporary file's name in `to`'s folder, before mkostemp fills the suffix.
// Built piece by piece: GCC 12's -Wrestrict misfires on a literal + string.
std::string TemporaryNamePrefix(const fs::path& to) {
  std::string prefix = ".";
  prefix += to.filename().string();
  prefix += '.';
  return prefix;
}

bool IsTemporarySuffix(std::string_view text) {
  // Accepts exactly six ASCII letters or digits, the form of what mkostemp fills in.
  if (text.size() != kTemporarySuffix.size()) return false;
  for (const char c : text) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

// A temporary file beside `to`, filled by `fill`, given `mode`, flushed and
// renamed over `to`. `fill` returns 0 or an errno.
template <typename Fill>
void Replace(const fs::path& from, const fs::path& to, mode_t mode, Fill fill) {
  // For "/etc/app.conf" this gives "/etc/.app.conf.XXXXXX". Being in the same folder keeps the
  // rename on one filesystem.
  std::string temporary = (to.parent_path() / (TemporaryNamePrefix(to) + std::string(kTemporarySuffix))).string();
  // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
  platform::FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) Throw("cannot create a temporary file beside", from, to, errno);
  int error = fill(out.get());
  // Each step runs only if every earlier one succeeded, so error holds the first errno.
  if (error == 0 && ::fchmod(out.get(), mode) != 0) error = errno;
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  // The descriptor is released before close so it is not closed twice. A close error counts as a
  // failure.
  if (error == 0 && ::close(out.release()) != 0) error = errno;
  // rename replaces the directory entry itself, so a symlink at `to` is swapped out, not followed.
  if (error == 0 && ::rename(temporary.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    Throw("cannot replace", from, to, error);
  }
}

}  // namespace

void CopyReplacing(const fs::path& from, const fs::path& to) {
  platform::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // errno comes from whichever of open or fstat failed.
  if (in.get() < 0 || ::fstat(in.get(), &status) != 0) Throw("cannot read", from, to, errno);
  // Only permission bits are copied, including setuid, setgid and sticky; the file type bits are
  // masked off.
  Replace(from, to, status.st_mode & 07777, [&](int out) {
    std::array<char, 64 * 1024> buffer;
    while (true) {
      const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      // A read of 0 is end of file and ends the copy.
      if (got == 0) return 0;
      if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) return errno;
    }
  });
}

void WriteReplacing(const fs::path& path, std::string_view content, mode_t mode) {
  Replace(path, path, mode, [&](int out) { return WriteAll(out, content.data(), content.size()) ? 0 : errno; });
}

std::vector<std::string> RemoveReplacementLeftovers(const fs::path& path) {
  const std::string prefix = TemporaryNamePrefix(path);
  std::vector<std::string> removed;
  std::error_code error;
  // The error_code overloads keep this from throwing: an unreadable folder gives an empty list.
  fs::directory_iterator entries(path.parent_path(), error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    // For a file "a", a leftover of "a.b" named ".a.b.k3Rx9Q" has the prefix ".a." but an
    // eight-character rest, so it is skipped.
    if (!name.starts_with(prefix) || !IsTemporarySuffix(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code ignored;
    // symlink_status does not follow links, so symlinks and folders with a matching name are kept.
    if (entries->symlink_status(ignored).type() != fs::file_type::regular) continue;
    if (fs::remove(entries->path(), ignored)) removed.push_back(name);
  }
  return removed;
}

}  // namespace lomund::daemon
