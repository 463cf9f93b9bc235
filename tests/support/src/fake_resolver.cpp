/*
 * Writes an executable shell script that stands in for the resolver, and reads back what a run of
 * it recorded. When LOMUND_FAKE_RECORD is set, the script writes its argument count and arguments
 * to that file, and its parent pid and ignored-signal mask to the same name plus .proc. It then
 * copies stdin to stdout, writes one line to stderr, and may signal itself or exit with a chosen
 * code.
 */
#include "lomund/test/fake_resolver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "lomund/test/temp_dir.h"

namespace lomund::test {
namespace {

constexpr char kScript[] = R"sh(#!/bin/sh
if [ -n "$LOMUND_FAKE_RECORD" ]; then
  { printf '%s\0' "$#"; [ "$#" -eq 0 ] || printf '%s\0' "$@"; } >"$LOMUND_FAKE_RECORD"
  echo "$PPID $(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)" >"$LOMUND_FAKE_RECORD.proc"
fi
cat
printf 'fake resolver stderr\n' >&2
[ -z "$LOMUND_FAKE_SIGNAL" ] || kill -s "$LOMUND_FAKE_SIGNAL" $$
exit "${LOMUND_FAKE_EXIT:-0}"
)sh";

// VRChat's resolver is at least 5 MiB; the padding is never read by the shell.
constexpr off_t kPaddedSize = 5 * 1024 * 1024 + 1;

}  // namespace

void WriteFakeResolver(const std::filesystem::path& path) {
  WriteFile(path, kScript);
  // truncate extends the file with zero bytes after the script up to kPaddedSize.
  if (::truncate(path.c_str(), kPaddedSize) != 0 || ::chmod(path.c_str(), 0755) != 0) {
    throw std::runtime_error("could not write the fake resolver");
  }
}

std::optional<FakeResolverRun> ReadFakeResolverRun(const std::filesystem::path& record) {
  if (!std::filesystem::exists(record)) return std::nullopt;
  FakeResolverRun run;
  // The count, then each argument, each followed by a NUL byte.
  const std::string bytes = ReadFile(record);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) break;
    fields.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  // For a run with arguments a and b the record holds 2, a and b, each ending in NUL, so there are
  // three fields and the count must equal 3 - 1; bytes after the last NUL are dropped.
  if (fields.empty() || std::stoul(fields[0]) != fields.size() - 1) {
    throw std::runtime_error("the fake resolver's record is damaged");
  }
  run.arguments.assign(fields.begin() + 1, fields.end());
  std::istringstream proc(ReadFile(record.string() + ".proc"));
  // The SigIgn value in /proc is a hexadecimal mask, hence std::hex for the second number only.
  proc >> run.parent_pid >> std::hex >> run.ignored_signals;
  return run;
}

}  // namespace lomund::test
