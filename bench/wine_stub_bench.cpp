// The Windows stub under Wine as VRChat's video players meet it: from the
// caller's CreateProcessW to the first line printed, over 200 runs with a warm
// wineserver, for
// - lomund-stub.exe answering a share link (a trivial resolver behind the TCP
//   pipe),
// - the fake of VRChat's resolver started directly (what a player waits for
//   without lomund),
// - lomund-stub.exe passing another link through to that fake.
// Uses $WINEPREFIX when set (as scripts/test sets it), else a prefix of its
// own that it boots first and ends afterwards.
//   bench_wine_stub [runs]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lomund/daemon/resolve_service.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wine_rig.h"

namespace {

using lomund::daemon::ResolveKind;
using lomund::daemon::ResolveResult;

struct Figures {
  double p50_ms;
  double p99_ms;
};

Figures Percentiles(std::vector<long> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double fraction) {
    const std::size_t index = std::min(us.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(us.size())));
    return static_cast<double>(us[index]) / 1000.0;
  };
  return {at(0.50), at(0.99)};
}

Figures Measure(const char* name, const lomund::test::WineTools& tools, const std::string& command_line, int runs,
                const std::string& expected_out) {
  tools.Call(command_line, 5);  // warm-up
  const lomund::test::CallerResult result = tools.Call(command_line, runs);
  if (result.out != expected_out || result.first_line_us.size() != static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "%s: unexpected result (exit %s, output '%s')\n", name, result.exit_code.c_str(),
                 result.out.c_str());
    std::exit(1);
  }
  const Figures figures = Percentiles(result.first_line_us);
  std::printf("%-44s p50 %7.2f ms   p99 %7.2f ms\n", name, figures.p50_ms, figures.p99_ms);
  return figures;
}

// A prefix for this run when the environment names none.
class OwnPrefix {
 public:
  OwnPrefix() {
    if (lomund::test::HaveWinePrefix()) return;
    dir_ = std::make_unique<lomund::test::TempDir>();
    const std::string prefix = (dir_->path() / "wine").string();
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 0);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 0);
    std::fprintf(stderr, "booting a Wine prefix in %s\n", prefix.c_str());
    std::filesystem::create_directories(prefix);
    if (std::system("wineserver -p && wineboot --init </dev/null >/dev/null 2>&1") != 0) std::exit(1);
  }
  ~OwnPrefix() {
    if (dir_ != nullptr && std::system("wineserver -k") != 0) std::fprintf(stderr, "wineserver -k failed\n");
  }

 private:
  std::unique_ptr<lomund::test::TempDir> dir_;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const OwnPrefix prefix;
  const std::string address = "rtspt://127.0.0.1:8554/s/ABCDEFGHJKMN";
  lomund::daemon::ResolveService service("tcp://127.0.0.1:0/", [&](const std::string&) {
    return ResolveResult{ResolveKind::Resolved, address, ""};
  });
  service.Start();
  lomund::test::WineTools tools;
  tools.WriteConfig({"pipe=" + service.served_pipe_name()});
  const std::string arguments = R"(--no-check-certificate -f "mp4[height<=?1080]/best" --get-url )";

  std::printf("Windows stub under Wine, %d runs, CreateProcessW to the first line printed\n", runs);
  const Figures stub = Measure("lomund-stub.exe answering a share link", tools,
                               tools.StubCommandLine(arguments + "\"https://lomund.app/s/ABCDEFGHJKMN\""), runs,
                               address + "\n");
  const Figures original = Measure("fake original started directly", tools,
                                   tools.OriginalCommandLine(arguments + "\"https://video.example/v/1\""), runs,
                                   lomund::test::kWineCallerInput);
  const Figures passed = Measure("lomund-stub.exe passing through to it", tools,
                                 tools.StubCommandLine(arguments + "\"https://video.example/v/1\""), runs,
                                 lomund::test::kWineCallerInput);
  std::printf("answer vs original directly:        p50 %+7.2f ms   p99 %+7.2f ms\n", stub.p50_ms - original.p50_ms,
              stub.p99_ms - original.p99_ms);
  std::printf("pass-through vs original directly:  p50 %+7.2f ms   p99 %+7.2f ms\n",
              passed.p50_ms - original.p50_ms, passed.p99_ms - original.p99_ms);
  return 0;
}
