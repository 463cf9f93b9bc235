// How long a new RTSP player waits for its first decoded picture on a
// running watch: ffmpeg started against the watch's URL until it has decoded
// one frame, over 20 joins, beside the same ffmpeg decoding the first frame
// of a local file (its own start-up cost). The watch plays the holding card
// through the same buses, priming and RTSP path as a sharer's picture. A
// watch holds a WebRTC link, so run it inside a namespace like the tests':
//   unshare --net sh -c 'ip link set lo up; build/release/bench/bench_viewing_join'

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/session/viewing.h"
#include "lomund/test/player_process.h"
#include "lomund/test/rtsp_fixtures.h"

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
  std::this_thread::sleep_for(std::chrono::seconds(3));  // running, with a full priming history

  const std::string url = fmt::format("rtsp://127.0.0.1:{}/s/JOIN00000000", server.port());
  const std::string local = lomund::test::RtspVideoFixture().string();
  std::vector<double> joins, baseline;
  for (int i = 0; i < kJoins; ++i) {
    joins.push_back(FirstFrameMs(url, true));
    baseline.push_back(FirstFrameMs(local, false));
  }
  viewing.StopAll();
  server.Stop();
  fmt::print("connect to first decoded frame on a running watch: p50 {:.1f} ms over {} joins (min {:.1f}, max {:.1f})\n",
             Median(joins), kJoins, *std::min_element(joins.begin(), joins.end()),
             *std::max_element(joins.begin(), joins.end()));
  fmt::print("the same ffmpeg on a local file: p50 {:.1f} ms\n", Median(baseline));
  return 0;
}
