// A share watched over a lossy network: a window shows a frame counter 60
// times a second; a share captures it (1280x720, 30 frames/s) and two viewers
// watch it through the local signal server over WebRTC, our own (a watch in
// this process, its RTSP URL decoded by ffmpeg) and headless Chromium (the
// test viewer page). For each level of random loss (0, 2, 5 and 10 % of every
// UDP packet between the namespace's addresses, each direction, dropped by
// nftables) both viewers join afresh, settle, and are watched for the given
// seconds under that loss. Reports per level and viewer: whether the link was
// kept, pictures per second received and decoded, freezes (gaps over 250 ms
// between pictures shown; count and total time) and the packets the sharer
// resent on the viewer's NACKs. Our viewer's pictures are those ffmpeg decodes
// whose counter reads back; Chromium's come from its statistics and the
// pictures its video element shows. Needs a display, a sound server and a
// network namespace:
//   bench/on_display.sh build/release 1920x1080 bench/lossy_link_bench [seconds per level]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "counter_rig.h"
#include "lomund/test/chromium.h"
#include "lomund/test/packet_loss.h"
#include "process_cpu.h"

namespace {

using namespace std::chrono_literals;
using namespace lomund::bench;
using lomund::session::ViewerInfo;
using lomund::signal_server::ConnectionRecord;
using lomund::signal_server::Role;
using lomund::transport::PeerState;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kLevels[] = {0, 2, 5, 10};
constexpr char kNetwork[] = "198.18.0.0/24";
constexpr std::int64_t kFreezeNs = 250'000'000;
constexpr auto kSettle = 3s;

// Freezes among pictures shown at the given times, within [from, to]: the
// edges count as pictures, so a viewer that stops showing anything freezes
// until the end.
struct Freezes {
  int count = 0;
  double seconds = 0;
};

Freezes FreezesOf(std::vector<std::int64_t> times, std::int64_t from, std::int64_t to) {
  times.push_back(from);
  times.push_back(to);
  std::sort(times.begin(), times.end());
  Freezes freezes;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const std::int64_t gap = times[i] - times[i - 1];
    if (gap > kFreezeNs) {
      ++freezes.count;
      freezes.seconds += static_cast<double>(gap) / 1e9;
    }
  }
  return freezes;
}

// Chromium's latest report, from the page's "stats" messages.
struct ChromiumStats {
  double received = 0;
  double decoded = 0;
  double shown = 0;
  double shown_freezes = 0;
  double shown_freeze_ms = 0;
  double freezes = 0;          // Chromium's own count
  double freeze_seconds = 0;   // and their time
  std::string state;
};

std::optional<ChromiumStats> LatestChromiumStats(const lomund::signal_server::Server& signal) {
  std::optional<ChromiumStats> latest;
  std::optional<std::chrono::steady_clock::time_point> at;
  for (const ConnectionRecord& connection : signal.Connections()) {
    if (connection.role != Role::viewer || !connection.open) continue;
    for (const auto& frame : connection.frames) {
      if (!frame.json || frame.json->value("type", "") != "stats" || (at && frame.time < *at)) continue;
      const auto& json = *frame.json;
      at = frame.time;
      latest = ChromiumStats{json.value("framesReceived", 0.0), json.value("framesDecoded", 0.0),
                             json.value("picturesShown", 0.0),  json.value("shownFreezes", 0.0),
                             json.value("shownFreezeMs", 0.0),  json.value("freezeCount", 0.0),
                             json.value("totalFreezesDuration", 0.0), json.value("connectionState", "")};
    }
  }
  return latest;
}

// Our viewer joins first, alone: its peer id tells the two apart.
std::optional<ViewerInfo> FindViewer(const std::vector<ViewerInfo>& viewers, const std::string& ours, bool chromium) {
  for (const ViewerInfo& viewer : viewers) {
    if ((viewer.peer != ours) == chromium) return viewer;
  }
  return std::nullopt;
}

// Runs the share's 500 ms poll, as the daemon host does, until `done` holds
// or the time is up; `each` sees the viewers at every poll.
template <typename Done, typename Each>
bool PollUntil(lomund::session::Sharing& sharing, std::chrono::steady_clock::duration timeout, Done done,
               Each each) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    sharing.Poll();
    each(sharing.Viewers());
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(500ms);
  }
}

struct Row {
  int level = 0;
  std::string viewer;
  bool kept = false;
  double received_per_second = 0;
  double decoded_per_second = 0;
  Freezes freezes;
  std::uint64_t resent = 0;
  std::string note;
};

// One level: both viewers join, settle, and are watched under the loss.
std::vector<Row> RunLevel(ShareAndWatch& rig, const CounterWindow& window, int level, int seconds) {
  auto& sharing = rig.sharing();
  const auto nothing = [](const std::vector<ViewerInfo>&) {};
  PollUntil(sharing, 30s, [&] { return sharing.Viewers().empty(); }, nothing);

  rig.RestartWatch();
  PictureReader ours(FfmpegDecoder(rig.WatchUrl(), kWidth), window);
  std::string our_peer;
  const auto ours_connected = [&] {
    const auto viewers = sharing.Viewers();
    if (viewers.size() != 1 || viewers[0].state != PeerState::connected) return false;
    our_peer = viewers[0].peer;
    return true;
  };
  if (!PollUntil(sharing, 60s, ours_connected, nothing)) throw std::runtime_error("our viewer did not connect");
  lomund::test::Chromium chromium(
      fmt::format("http://127.0.0.1:{}/viewer.html?token={}", rig.signal().port(), rig.token()));
  const auto both_watching = [&] {
    const auto viewers = sharing.Viewers();
    const auto stats = LatestChromiumStats(rig.signal());
    return viewers.size() == 2 &&
           std::all_of(viewers.begin(), viewers.end(),
                       [](const ViewerInfo& viewer) { return viewer.state == PeerState::connected; }) &&
           !ours.Samples().empty() && stats && stats->decoded > 0;
  };
  if (!PollUntil(sharing, 90s, both_watching, nothing)) {
    throw std::runtime_error(fmt::format("the viewers did not both start watching; Chromium's output:\n{}",
                                         chromium.Output()));
  }
  PollUntil(sharing, kSettle, [] { return false; }, nothing);

  const auto viewers_at_start = sharing.Viewers();
  const ChromiumStats chromium_start = *LatestChromiumStats(rig.signal());
  const std::uint64_t ours_decoded_start = ours.pictures();
  bool ours_kept = true;
  bool chromium_kept = true;
  const auto note_states = [&](const std::vector<ViewerInfo>& viewers) {
    const auto mine = FindViewer(viewers, our_peer, false);
    const auto theirs = FindViewer(viewers, our_peer, true);
    ours_kept = ours_kept && mine && mine->state == PeerState::connected;
    chromium_kept = chromium_kept && theirs && theirs->state == PeerState::connected;
  };
  const std::int64_t from = MonotonicNs();
  int dropped = 0;
  {
    std::optional<lomund::test::UdpLoss> loss;
    if (level > 0) loss.emplace(kNetwork, level);
    PollUntil(sharing, std::chrono::seconds(seconds), [] { return false; }, note_states);
    if (loss) dropped = loss->dropped();
  }
  const std::int64_t to = MonotonicNs();
  const double span = static_cast<double>(to - from) / 1e9;
  const auto viewers_at_end = sharing.Viewers();
  // The page reports once a second; wait for one from after the loss.
  std::this_thread::sleep_for(1200ms);
  const ChromiumStats chromium_end = LatestChromiumStats(rig.signal()).value_or(chromium_start);

  const auto resent = [&](bool is_chromium) {
    const auto start = FindViewer(viewers_at_start, our_peer, is_chromium);
    const auto end = FindViewer(viewers_at_end, our_peer, is_chromium);
    return start && end && end->resent >= start->resent ? end->resent - start->resent : 0;
  };

  std::vector<std::int64_t> ours_times;
  for (const Sample& sample : ours.Samples()) {
    if (sample.shown_ns >= from && sample.shown_ns <= to) ours_times.push_back(sample.shown_ns);
  }
  Row mine;
  mine.level = level;
  mine.viewer = "ours (watch, ffmpeg)";
  mine.kept = ours_kept;
  mine.received_per_second = static_cast<double>(ours_times.size()) / span;
  mine.decoded_per_second = static_cast<double>(ours.pictures() - ours_decoded_start) / span;
  mine.freezes = FreezesOf(ours_times, from, to);
  mine.resent = resent(false);
  mine.note = fmt::format("{} packets dropped", dropped);

  Row theirs;
  theirs.level = level;
  theirs.viewer = "Chromium";
  theirs.kept = chromium_kept && chromium_end.state == "connected";
  theirs.received_per_second = (chromium_end.received - chromium_start.received) / span;
  theirs.decoded_per_second = (chromium_end.decoded - chromium_start.decoded) / span;
  theirs.freezes.count = static_cast<int>(chromium_end.shown_freezes - chromium_start.shown_freezes);
  theirs.freezes.seconds = (chromium_end.shown_freeze_ms - chromium_start.shown_freeze_ms) / 1000;
  theirs.resent = resent(true);
  theirs.note = fmt::format("{:.1f} pictures/s shown; its own count: {} freezes, {:.2f} s; state {}",
                            (chromium_end.shown - chromium_start.shown) / span,
                            chromium_end.freezes - chromium_start.freezes,
                            chromium_end.freeze_seconds - chromium_start.freeze_seconds, chromium_end.state);
  return {mine, theirs};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: lossy_link_bench [seconds per level]\n");
    return 2;
  }
  if (!lomund::test::HaveChromium()) {
    std::fprintf(stderr, "lossy_link_bench needs %s\n", lomund::test::kChromiumPath);
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    CounterWindow window(LOMUND_WINDOW_HELPER, kWidth, kHeight, 60);
    ShareAndWatch rig(window, kWidth, kHeight, LOMUND_CHROMIUM_PAGE_DIR);
    const std::string load_before = LoadAverage();
    std::vector<Row> rows;
    for (const int level : kLevels) {
      for (Row& row : RunLevel(rig, window, level, seconds)) {
        fmt::print("{:>3} % {:<22} kept {:<3} received {:5.1f}/s decoded {:5.1f}/s freezes {:3} ({:6.2f} s) "
                   "resent {:6}  {}\n",
                   row.level, row.viewer, row.kept ? "yes" : "NO", row.received_per_second, row.decoded_per_second,
                   row.freezes.count, row.freezes.seconds, row.resent, row.note);
        rows.push_back(std::move(row));
      }
    }
    fmt::print("\nlossy link, {}x{} window drawn at 60/s, shared at 30 frames/s, {} s per level; load average {} -> {}\n",
               kWidth, kHeight, seconds, load_before, LoadAverage());
    fmt::print("| loss | viewer | link kept | received/s | decoded/s | freezes | frozen | resent |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
      fmt::print("| {} % | {} | {} | {:.1f} | {:.1f} | {} | {:.2f} s | {} |\n", row.level, row.viewer,
                 row.kept ? "yes" : "no", row.received_per_second, row.decoded_per_second, row.freezes.count,
                 row.freezes.seconds, row.resent);
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "lossy_link_bench: {}\n", error.what());
    return 1;
  }
  return 0;
}
