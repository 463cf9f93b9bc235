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

struct Case {
  const char* name;
  std::string command_line;
  std::string expected_out;
  std::vector<long> first_line_us;
};

// Runs the cases in turns of 20 runs each, so that a change in the machine's
// load falls on every case alike.
void Measure(const lomund::test::WineTools& tools, std::vector<Case>& cases, int runs) {
  constexpr int kTurn = 20;
  for (Case& c : cases) tools.Call(c.command_line, 5);  // warm-up
  for (int done = 0; done < runs; done += kTurn) {
    for (Case& c : cases) {
      const int count = std::min(kTurn, runs - done);
      const lomund::test::CallerResult result = tools.Call(c.command_line, count);
      if (result.out != c.expected_out || result.first_line_us.size() != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "%s: unexpected result (exit %s, output '%s')\n", c.name, result.exit_code.c_str(),
                     result.out.c_str());
        std::exit(1);
      }
      c.first_line_us.insert(c.first_line_us.end(), result.first_line_us.begin(), result.first_line_us.end());
    }
  }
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

  std::vector<Case> cases = {
      {"lomund-stub.exe answering a share link",
       tools.StubCommandLine(arguments + "\"https://lomund.app/s/ABCDEFGHJKMN\""), address + "\n", {}},
      {"fake original started directly", tools.OriginalCommandLine(arguments + "\"https://video.example/v/1\""),
       lomund::test::kWineCallerInput, {}},
      {"lomund-stub.exe passing through to it", tools.StubCommandLine(arguments + "\"https://video.example/v/1\""),
       lomund::test::kWineCallerInput, {}},
  };
  Measure(tools, cases, runs);
  std::printf("Windows stub under Wine, %d runs each, CreateProcessW to the first line printed\n", runs);
  std::vector<Figures> figures;
  for (const Case& c : cases) {
    figures.push_back(Percentiles(c.first_line_us));
    std::printf("%-44s p50 %7.2f ms   p99 %7.2f ms\n", c.name, figures.back().p50_ms, figures.back().p99_ms);
  }
  std::printf("answer vs original directly:        p50 %+7.2f ms   p99 %+7.2f ms\n",
              figures[0].p50_ms - figures[1].p50_ms, figures[0].p99_ms - figures[1].p99_ms);
  std::printf("pass-through vs original directly:  p50 %+7.2f ms   p99 %+7.2f ms\n",
              figures[2].p50_ms - figures[1].p50_ms, figures[2].p99_ms - figures[1].p99_ms);
  return 0;
}
