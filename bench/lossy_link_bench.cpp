// A share watched over a lossy network: a window shows a frame counter 60
// times a second above noise that moves with it; a share captures it
// (1280x720, 30 frames/s, 6 Mbit/s: some 20 packets a picture, a keyframe
// several times that) and two viewers watch it through the local signal
// server over WebRTC, our own (a watch in this process, its RTSP URL decoded by
// ffmpeg) and headless Chromium (the test viewer page). For each level of
// random loss (0, 2, 5 and 10 % of every UDP datagram between the namespace's
// addresses, each direction, dropped by nftables as it arrives, after
// loopback has cut the sender's segmentation offload messages into datagrams)
// both viewers join afresh, settle, and are watched for the given seconds
// under that loss, the given number of runs. Reports per run and viewer:
// whether the link was kept, whole pictures per second, freezes (gaps over
// 250 ms between whole pictures; count and total time), NACKs sent per second
// and the packets the sharer resent on the viewer's NACKs. Our viewer's whole
// pictures are those ffmpeg decodes whose counter reads back (a picture
// decoded on a missing reference puts the counter's changes on the wrong
// picture, which mostly fails the check row; a held card has no counter);
// Chromium's come from its statistics and the pictures its video element
// shows. Then two viewer processes of our own
// (share_viewer_peer) watch one share, one of them at 10 % loss: the frames
// the clean one receives whole, against those its sender handled.
// Needs a display, a sound server and the benchmark's network namespace:
//   bench/on_display.sh build/release 1920x1080 bench/lossy_link_bench [seconds per level] [runs per level]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "counter_rig.h"
#include "lomund/test/background_process.h"
#include "lomund/test/chromium.h"
#include "lomund/test/packet_loss.h"
#include "lomund/test/process.h"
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
constexpr int kLossyViewerLevel = 10;
// The first two bytes of an RTCP generic NACK sent on its own, as our viewer
// sends them (Chromium puts its NACKs after a receiver report and reports
// their count itself).
constexpr std::uint16_t kNackLead = 0x81cd;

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
  double nacks = 0;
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
                             json.value("totalFreezesDuration", 0.0), json.value("nackCount", 0.0),
                             json.value("connectionState", "")};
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
  int run = 0;
  std::string viewer;
  bool kept = false;
  double received_per_second = 0;
  double decoded_per_second = 0;
  Freezes freezes;
  double nacks_per_second = 0;
  std::uint64_t resent = 0;
  std::string note;
};

// One level: both viewers join, settle, and are watched under the loss.
std::vector<Row> RunLevel(ShareAndWatch& rig, const CounterWindow& window, int level, int run, int seconds) {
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
  int our_nacks = 0;
  {
    const lomund::test::UdpLeadCount nacks(kNetwork, kNackLead);
    std::optional<lomund::test::UdpArrivalLoss> loss;
    if (level > 0) loss.emplace(kNetwork, level);
    PollUntil(sharing, std::chrono::seconds(seconds), [] { return false; }, note_states);
    if (loss) dropped = loss->dropped();
    our_nacks = nacks.dropped();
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
  mine.run = run;
  mine.viewer = "ours (watch, ffmpeg)";
  mine.kept = ours_kept;
  mine.received_per_second = static_cast<double>(ours.pictures() - ours_decoded_start) / span;
  mine.decoded_per_second = static_cast<double>(ours_times.size()) / span;
  mine.freezes = FreezesOf(ours_times, from, to);
  mine.nacks_per_second = our_nacks / span;
  mine.resent = resent(false);
  mine.note =
      fmt::format("received: pictures from ffmpeg, whole or not; {:.0f} datagrams/s dropped", dropped / span);

  Row theirs;
  theirs.level = level;
  theirs.run = run;
  theirs.viewer = "Chromium";
  theirs.kept = chromium_kept && chromium_end.state == "connected";
  theirs.received_per_second = (chromium_end.received - chromium_start.received) / span;
  theirs.decoded_per_second = (chromium_end.decoded - chromium_start.decoded) / span;
  theirs.freezes.count = static_cast<int>(chromium_end.shown_freezes - chromium_start.shown_freezes);
  theirs.freezes.seconds = (chromium_end.shown_freeze_ms - chromium_start.shown_freeze_ms) / 1000;
  theirs.nacks_per_second = (chromium_end.nacks - chromium_start.nacks) / span;
  theirs.resent = resent(true);
  theirs.note = fmt::format("{:.1f} pictures/s shown; its own count: {} freezes, {:.2f} s; state {}",
                            (chromium_end.shown - chromium_start.shown) / span,
                            chromium_end.freezes - chromium_start.freezes,
                            chromium_end.freeze_seconds - chromium_start.freeze_seconds, chromium_end.state);
  return {mine, theirs};
}

// The local UDP ports of a process's sockets, from its descriptors and the
// namespace's socket table.
std::vector<std::uint16_t> UdpPortsOf(pid_t pid) {
  std::vector<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table(fmt::format("/proc/{}/net/udp", pid));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

std::uint64_t TallyField(const std::filesystem::path& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  const std::size_t at = line.find(key + "=");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size() + 1, nullptr, 10);
}

std::optional<ViewerInfo> ViewerOfUser(const std::vector<ViewerInfo>& viewers, const std::string& user) {
  for (const ViewerInfo& viewer : viewers) {
    if (viewer.user_id == user) return viewer;
  }
  return std::nullopt;
}

// Two viewer processes of our own in one share, one at the given loss: what
// each receives whole of what its sender handled.
struct SharedShare {
  std::uint64_t handled[2] = {0, 0};
  std::uint64_t whole[2] = {0, 0};
  bool kept[2] = {true, true};
  std::uint64_t resent = 0;
  int dropped = 0;
};

SharedShare RunTwoViewers(ShareAndWatch& rig, int seconds) {
  auto& sharing = rig.sharing();
  const auto nothing = [](const std::vector<ViewerInfo>&) {};
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / fmt::format("lossy-two-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const std::string signal_url = fmt::format("ws://127.0.0.1:{}/signal", rig.signal().port());
  const std::string users[2] = {"usr_bench_clean", "usr_bench_lossy"};
  std::vector<std::unique_ptr<lomund::test::BackgroundProcess>> peers;
  for (const std::string& user : users) {
    peers.push_back(std::make_unique<lomund::test::BackgroundProcess>(
        std::vector<std::string>{LOMUND_SHARE_VIEWER_PEER, signal_url, rig.token(), user,
                                 (folder / (user + ".tally")).string()},
        folder / (user + ".log")));
  }
  const auto both_receiving = [&] {
    const auto viewers = sharing.Viewers();
    return std::all_of(std::begin(users), std::end(users), [&](const std::string& user) {
      const auto viewer = ViewerOfUser(viewers, user);
      return viewer && viewer->state == PeerState::connected && viewer->frames > 0;
    });
  };
  if (!PollUntil(sharing, 60s, both_receiving, nothing)) throw std::runtime_error("the two viewers did not connect");
  PollUntil(sharing, kSettle, [] { return false; }, nothing);

  const auto start = sharing.Viewers();
  std::uint64_t whole_start[2];
  for (int i = 0; i < 2; ++i) whole_start[i] = TallyField(folder / (users[i] + ".tally"), "whole_frames");
  SharedShare result;
  auto loss = std::make_unique<lomund::test::UdpPortArrivalLoss>(kNetwork, UdpPortsOf(peers[1]->pid()),
                                                                 kLossyViewerLevel);
  PollUntil(sharing, std::chrono::seconds(seconds), [] { return false; }, [&](const std::vector<ViewerInfo>& viewers) {
    for (int i = 0; i < 2; ++i) {
      const auto viewer = ViewerOfUser(viewers, users[i]);
      result.kept[i] = result.kept[i] && viewer && viewer->state == PeerState::connected;
    }
  });
  // Each viewer writes its tally every 200 ms: the counts at either end are
  // taken together, so their skew is about the same at both.
  const auto end = sharing.Viewers();
  for (int i = 0; i < 2; ++i) {
    const auto before = ViewerOfUser(start, users[i]);
    const auto after = ViewerOfUser(end, users[i]);
    if (before && after) result.handled[i] = after->frames - before->frames;
    if (i == 1 && before && after) result.resent = after->resent - before->resent;
    result.whole[i] = TallyField(folder / (users[i] + ".tally"), "whole_frames") - whole_start[i];
  }
  result.dropped = loss->dropped();
  loss.reset();
  peers.clear();
  std::filesystem::remove_all(folder);
  return result;
}

// Loopback hands a segmentation offload message of many datagrams to the
// receiver whole unless it may carry only one segment; then the sender's
// kernel cuts it up first and each datagram meets the loss on its own.
void OneDatagramPerLoopbackPacket() {
  lomund::test::ProcessOptions options;
  options.program = "/usr/sbin/ip";
  const auto result = lomund::test::RunProcess({"ip", "link", "set", "dev", "lo", "gso_max_segs", "1"}, options);
  if (result.exit_code != 0) {
    throw std::runtime_error(fmt::format("could not set loopback's gso_max_segs (exit {}): {}", result.exit_code,
                                         result.err));
  }
}

void PrintRow(const Row& row) {
  fmt::print("{:>3} % run {} {:<22} kept {:<3} received {:5.1f}/s whole {:5.1f}/s freezes {:3} ({:6.2f} s) "
             "NACKs {:6.1f}/s resent {:6}  {}\n",
             row.level, row.run, row.viewer, row.kept ? "yes" : "NO", row.received_per_second,
             row.decoded_per_second, row.freezes.count, row.freezes.seconds, row.nacks_per_second, row.resent,
             row.note);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: lossy_link_bench [seconds per level] [runs per level]\n");
    return 2;
  }
  if (std::getenv("LOMUND_IN_BENCH_NAMESPACE") == nullptr) {
    std::fprintf(stderr, "lossy_link_bench changes loopback and drops packets: run it through bench/on_display.sh\n");
    return 2;
  }
  if (!lomund::test::HaveChromium()) {
    std::fprintf(stderr, "lossy_link_bench needs %s\n", lomund::test::kChromiumPath);
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    OneDatagramPerLoopbackPacket();
    CounterWindow window(LOMUND_WINDOW_HELPER, kWidth, kHeight, 60, true);
    ShareAndWatch rig(window, kWidth, kHeight, LOMUND_CHROMIUM_PAGE_DIR);
    const std::string load_before = LoadAverage();
    std::vector<Row> rows;
    for (const int level : kLevels) {
      for (int run = 1; run <= runs; ++run) {
        for (Row& row : RunLevel(rig, window, level, run, seconds)) {
          PrintRow(row);
          rows.push_back(std::move(row));
        }
      }
    }
    const SharedShare two = RunTwoViewers(rig, seconds);
    const std::string load_after = LoadAverage();

    fmt::print("\nlossy link, {}x{} window drawn at 60/s with moving noise, shared at 30 frames/s, {} s per level, "
               "{} runs; load average {} -> {}\n",
               kWidth, kHeight, seconds, runs, load_before, load_after);
    fmt::print("| loss | run | viewer | link kept | received/s | whole/s | freezes | frozen | NACKs/s | resent |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
      fmt::print("| {} % | {} | {} | {} | {:.1f} | {:.1f} | {} | {:.2f} s | {:.1f} | {} |\n", row.level, row.run,
                 row.viewer, row.kept ? "yes" : "no", row.received_per_second, row.decoded_per_second,
                 row.freezes.count, row.freezes.seconds, row.nacks_per_second, row.resent);
    }
    fmt::print("\ntwo of our viewers in one share, {} s:\n", seconds);
    fmt::print("| viewer | link kept | frames handled | whole | kept |\n|---|---|---|---|---|\n");
    const char* names[2] = {"clean", "at 10 % loss"};
    for (int i = 0; i < 2; ++i) {
      const double kept =
          two.handled[i] > 0 ? 100.0 * static_cast<double>(two.whole[i]) / static_cast<double>(two.handled[i]) : 0;
      fmt::print("| {} | {} | {} | {} | {:.1f} % |\n", names[i], two.kept[i] ? "yes" : "no", two.handled[i],
                 two.whole[i], kept);
    }
    fmt::print("lossy viewer: {} datagrams dropped, {} packets resent to it\n", two.dropped, two.resent);
  } catch (const std::exception& error) {
    fmt::print(stderr, "lossy_link_bench: {}\n", error.what());
    return 1;
  }
  return 0;
}
