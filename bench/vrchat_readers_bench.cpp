// The two VRChat readers that run on the GUI thread: the account watcher's
// first poll of a large log, and reading the preferences from a large user.reg.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lomund/daemon/untrusted_urls.h"
#include "lomund/daemon/vrchat_identity_watcher.h"

namespace {

namespace fs = std::filesystem;

// Returns the folder mkdtemp creates, its six trailing X's filled in place in `name`.
fs::path MakeFolder() {
  char name[] = "/tmp/lomund-vrchat-bench.XXXXXX";
  return ::mkdtemp(name);
}

// About `megabytes` of log lines like VRChat's, one marker near the end.
void WriteLog(const fs::path& path, int megabytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string line =
      "2026.12.14 20:00:00 Debug      -  [Behaviour] Initialized PlayerAPI \"Someone\" is remote, "
      "position (1.23, 4.56, 7.89)\r\n";
  // The line count is the byte target over one line's length, so the file ends within one line of
  // `megabytes` MiB; 200 gives 209715200 bytes divided by line.size().
  const std::size_t lines = static_cast<std::size_t>(megabytes) * 1024 * 1024 / line.size();
  for (std::size_t i = 0; i < lines; ++i) {
    out << line;
    // The account line follows the tenth line from the end, so a reader must get through nearly
    // the whole log to find it; below ten lines, lines - 10 wraps as unsigned and no marker is
    // written.
    if (i == lines - 10) out << "2026.12.14 20:00:01 Log        -  User Authenticated: Some Name (usr_0123abcd-0123-4567-89ab-CDEF01234567)\r\n";
  }
}

void BM_FirstPollOf200MBLog(benchmark::State& state) {
  const fs::path folder = MakeFolder();
  WriteLog(folder / "output_log_2026-12-14_20-00-00.txt", 200);
  // A new watcher each iteration makes every Poll a first poll over the whole log.
  for (auto _ : state) {
    lomund::daemon::VRChatIdentityWatcher watcher(folder);
    if (!watcher.Poll()) state.SkipWithError("no account found");
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_FirstPollOf200MBLog)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UntrustedUrlsFrom5MBUserReg(benchmark::State& state) {
  const fs::path folder = MakeFolder();
  {
    std::ofstream out(folder / "user.reg", std::ios::binary);
    out << "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch=win64\n";
    // Filler keys of twenty values are written until the stream reaches 5 MiB, checked only
    // between keys, so the file runs a little past it.
    for (int key = 0; out.tellp() < 5 * 1024 * 1024; ++key) {
      out << "\n[Software\\\\Vendor" << key << "\\\\Product] 1700000000\n#time=1da0000000000000\n";
      for (int value = 0; value < 20; ++value) {
        out << "\"Value" << value << "\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,\\\n"
            << "  14,15,16,17,18,19,1a,1b,1c,1d,1e,1f\n";
      }
    }
    // The VRChat key comes last, after all the filler.
    out << "\n[Software\\\\VRChat\\\\VRChat] 1700000001\n\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000001\n";
  }
  for (auto _ : state) {
    // DoNotOptimize keeps the result live so the call is not optimised away.
    benchmark::DoNotOptimize(lomund::daemon::AllowUntrustedUrls(folder / "user.reg"));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_UntrustedUrlsFrom5MBUserReg)->Unit(benchmark::kMillisecond);

}  // namespace
