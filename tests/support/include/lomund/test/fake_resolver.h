#pragma once
// A stand-in for VRChat's own resolver: a shell script padded past 5 MiB, as
// large as the real one, that
// - records its argument count and arguments (each followed by a NUL byte) in
//   $LOMUND_FAKE_RECORD
//   and its parent's pid and ignored-signal mask in $LOMUND_FAKE_RECORD.proc,
// - copies standard input to standard output,
// - writes "fake resolver stderr" to standard error,
// - ends by the signal named in $LOMUND_FAKE_SIGNAL when that is set, else
//   exits with $LOMUND_FAKE_EXIT (0 when unset).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lomund::test {

inline constexpr char kFakeResolverStderr[] = "fake resolver stderr\n";

void WriteFakeResolver(const std::filesystem::path& path);

struct FakeResolverRun {
  std::vector<std::string> arguments;  // without argv[0]
  long parent_pid = 0;
  unsigned long long ignored_signals = 0;  // bit n-1 for signal n
};

// What the fake recorded at `record`; nullopt when it did not run.
std::optional<FakeResolverRun> ReadFakeResolverRun(const std::filesystem::path& record);

}  // namespace lomund::test
