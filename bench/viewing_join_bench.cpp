// How long a new RTSP player waits for its first decoded picture on a
// running stream: ffmpeg started against the stream's URL until it has
// decoded one frame, over 20 joins, beside the same ffmpeg decoding the first
// frame of a local file (its own start-up cost). Two streams: a watch playing
// the holding card (about 1 Mbit/s) through the same buses, priming and RTSP
// path as a sharer's picture, and a share of a moving full-screen window at
// 1280x720 30 frames/s 6 Mbit/s with its sound. The joins alternate between
// the three. A watch holds a WebRTC link and the share needs a screen, so run
// on a display of its own inside a namespace like the tests':
//   bench/on_display.sh build/release 1920x1080 bench/bench_viewing_join

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lomund/capture/capturable.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/session/sharing.h"
#include "lomund/session/viewing.h"
#include "lomund/test/player_process.h"
#include "lomund/test/rtsp_fixtures.h"
#include "process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJoins = 20;

double FirstFrameMs(const std::string& input, bool rtsp) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  if (rtsp) argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
  argv.insert(argv.end(), {"-i", input, "-frames:v", "1", "-an", "-f", "null", "-"});
  const auto start = Clock::now();
  const auto result = lomund::test::RunPlayer(argv);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (result.exit_code != 0) fmt::print(stderr, "ffmpeg failed: {}\n", result.err);
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Report(const char* what, const std::vector<double>& joins) {
  fmt::print("connect to first decoded frame on {}: p50 {:.1f} ms over {} joins (min {:.1f}, max {:.1f})\n", what,
             Median(joins), joins.size(), *std::min_element(joins.begin(), joins.end()),
             *std::max_element(joins.begin(), joins.end()));
}

// The first monitor, as the share picker offers it, with its sound.
lomund::session::ShareTarget FirstMonitor() {
  const auto monitor = lomund::capture::EnumerateMonitors().at(0);
  lomund::session::ShareTarget target;
  target.target.kind = lomund::capture::CaptureTarget::Kind::Monitor;
  target.target.monitor = monitor.handle;
  target.target.show_cursor = true;
  target.label = monitor.name;
  target.whole_device_audio = true;
  return target;
}

}  // namespace

int main() {
  lomund::daemon::StreamRegistry registry;
  lomund::daemon::RtspServer server(
      [&registry](const std::string& path) { return registry.Find(lomund::daemon::StreamKeyFromUrl(path)); });
  server.Start(0);
  lomund::session::Viewing viewing(&registry, lomund::session::ViewingConfig{});
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the clip builds in about a second
  viewing.Ensure("JOIN00000000");
  if (registry.Find("JOIN00000000")->GetParameterSets().empty()) {
    fmt::print(stderr, "the holding card was not ready\n");
    return 1;
  }

  const pid_t pattern =
      lomund::bench::Spawn({LOMUND_WINDOW_HELPER, "--title", "bench", "--size", "1920x1080", "--pattern"}, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lomund::session::Sharing sharing(&registry, lomund::session::SharingConfig{});
  sharing.Start(FirstMonitor());
  // The main window's step, which serves keyframe requests held back by the limit.
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling.load()) {
      sharing.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // both running, with a full priming history

  const std::string watch_url = fmt::format("rtsp://127.0.0.1:{}/s/JOIN00000000", server.port());
  const std::string share_url = fmt::format("rtsp://127.0.0.1:{}/s/{}", server.port(), sharing.Token());
  const std::string local = lomund::test::RtspVideoFixture().string();
  std::vector<double> watch_joins, share_joins, baseline;
  for (int i = 0; i < kJoins; ++i) {
    watch_joins.push_back(FirstFrameMs(watch_url, true));
    share_joins.push_back(FirstFrameMs(share_url, true));
    baseline.push_back(FirstFrameMs(local, false));
  }
  polling = false;
  poller.join();
  sharing.Stop();
  viewing.StopAll();
  server.Stop();
  kill(pattern, SIGTERM);
  waitpid(pattern, nullptr, 0);
  Report("a running watch (holding card, ~1 Mbit/s)", watch_joins);
  Report("a running share (720p30, 6 Mbit/s)", share_joins);
  fmt::print("the same ffmpeg on a local file: p50 {:.1f} ms\n", Median(baseline));
  return 0;
}
