// One real share with eight admitted remote viewers and four RTSP players: a
// player window showing a moving, noisy test picture with a tone (ffplay),
// found as the share picker finds windows and shared by the sharing service at
// 1280x720 30 frames/s H.264 6 Mbit/s + AAC 128 kbit/s, served on the local
// RTSP server and, through the signal server, to eight viewers, each an
// answering link in a process of its own (share_viewer_peer), let in by the
// allowlist. The players are ffmpeg decoding the rtsp:// URL.
//
// Three phases of the given seconds, the sharer's CPU measured in each: the
// share alone, then with the four players, then with the players and the
// eight viewers. Reports per viewer the frames its sender handled, the frames
// in its timeline, those that arrived whole and the frames lost; per player
// the frames decoded against its timeline; CPU per player and per viewer
// (the rise in the sharer's CPU over the phase before, divided by their
// number, and the CPU of the threads they started in the sharer, for the
// viewers also per thread with how often each was put on a core); then, with
// players and viewers both on, rounds that take the CPU of the threads each
// started side by side (p50 and range); and the cores used by every process
// taking part.
//
// Run in a network namespace like the tests', on a display and a sound server
// of its own:
//   bench/on_display.sh build/release 1920x1080 bench/share_viewers_bench [seconds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lomund/session/sharing.h"
#include "lomund/test/background_process.h"
#include "lomund/test/temp_dir.h"
#include "process_cpu.h"
#include "share_rig.h"

namespace {

using namespace std::chrono_literals;
using lomund::bench::CpuSecondsOf;
using lomund::bench::LoadAverage;
using lomund::bench::OwnCpuSeconds;
using lomund::bench::OwnThreads;
using lomund::bench::PollFor;
using lomund::bench::ProcessCpuSeconds;
using lomund::bench::StartedSince;
using lomund::bench::ThreadSchedule;
using lomund::bench::ThreadScheduleOf;
using lomund::test::BackgroundProcess;
using lomund::test::ReadFile;

constexpr int kViewers = 8;
constexpr int kPlayers = 4;
constexpr int kRounds = 7;
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kRtpTicksPerFrame = 90000 / kFps;
constexpr auto kSettle = 2s;
constexpr const char* kWindowTitle = "Moving picture";

pid_t PidFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? static_cast<pid_t>(std::atoi(value)) : 0;
}

// The number after "key=" in a line of key=value pairs; 0 when missing.
std::uint64_t Field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key + "=");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size() + 1, nullptr, 10);
}

// What one thread used over a phase.
struct ThreadUse {
  double cpu = 0;  // seconds
  double runs = 0;
};

// The CPU of the threads this process started since a given moment (those
// serving the players or the viewers that joined then), over a phase, in
// all and per thread.
class NewThreadsCpu {
 public:
  NewThreadsCpu() : before_(OwnThreads()) {}
  void operator()(bool starting) {
    if (starting) {
      threads_ = StartedSince(before_);
      per_thread_.assign(threads_.size(), {});
    }
    const double sign = starting ? -1 : 1;
    cpu_ += sign * Now();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      const ThreadSchedule schedule = ThreadScheduleOf(threads_[i]);
      per_thread_[i].cpu += sign * schedule.cpu_seconds;
      per_thread_[i].runs += sign * static_cast<double>(schedule.runs);
    }
  }
  std::size_t count() const { return threads_.size(); }
  double cpu() const { return cpu_; }
  // Over the phase, the busiest first.
  std::vector<ThreadUse> PerThread() const {
    std::vector<ThreadUse> sorted = per_thread_;
    std::ranges::sort(sorted, [](const ThreadUse& a, const ThreadUse& b) { return a.cpu > b.cpu; });
    return sorted;
  }
  // The CPU seconds of the threads so far.
  double Now() const { return CpuSecondsOf(threads_); }

 private:
  std::set<pid_t> before_;
  std::vector<pid_t> threads_;
  std::vector<ThreadUse> per_thread_;
  double cpu_ = 0;
};

// Frames ffmpeg decoded, from its framecrc file: how many distinct
// timestamps, and how many frame times lie from the first to the last (the
// frames the player should have had).
struct Decoded {
  std::uint64_t frames = 0;
  std::uint64_t timeline = 0;
};

Decoded ReadFrameCrc(const std::filesystem::path& path) {
  std::istringstream lines(ReadFile(path));
  long long tb_num = 1, tb_den = kFps;
  std::set<long long> pts_seen;
  for (std::string line; std::getline(lines, line);) {
    long long dts = 0, pts = 0;
    if (line.rfind("#tb 0:", 0) == 0) {
      std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &tb_num, &tb_den);
    } else if (line.rfind("0,", 0) == 0 && std::sscanf(line.c_str(), "0, %lld, %lld", &dts, &pts) == 2) {
      pts_seen.insert(pts);
    }
  }
  Decoded decoded;
  decoded.frames = pts_seen.size();
  if (!pts_seen.empty() && tb_num > 0) {
    const double per_frame = static_cast<double>(tb_den) / static_cast<double>(tb_num * kFps);
    decoded.timeline = static_cast<std::uint64_t>(
        static_cast<double>(*pts_seen.rbegin() - *pts_seen.begin()) / per_frame + 1.5);
  }
  return decoded;
}

// Counts the frames the share publishes, as one more subscriber would.
class PublishedFrames {
 public:
  explicit PublishedFrames(lomund::daemon::FrameBus& bus)
      : subscription_(bus.Subscribe(64, 0)), thread_([this] {
          while (!subscription_->IsClosed()) {
            if (subscription_->PopFor(100) != nullptr) ++count_;
          }
        }) {}
  ~PublishedFrames() {
    subscription_->Close();
    thread_.join();
  }
  std::uint64_t count() const { return count_.load(); }

 private:
  std::shared_ptr<lomund::daemon::FrameBus::Subscription> subscription_;
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

template <typename Done>
bool PollUntil(lomund::session::Sharing& sharing, Done done, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    PollFor(sharing, 500ms);
  }
  return true;
}

struct Phase {
  double seconds = 0;
  double sharer = 0;  // CPU seconds of this process
  double published = 0;
  double Cores() const { return sharer / seconds; }
};

template <typename Body>
Phase Measure(lomund::session::Sharing& sharing, const PublishedFrames& published, std::chrono::seconds duration,
              Body&& also) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = OwnCpuSeconds();
  const std::uint64_t frames = published.count();
  also(true);
  PollFor(sharing, duration);
  also(false);
  Phase phase;
  phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  phase.sharer = OwnCpuSeconds() - cpu;
  phase.published = static_cast<double>(published.count() - frames);
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 20);
  const std::string load_at_start = LoadAverage();
  lomund::test::TempDir folder;

  lomund::bench::ShareScene scene(folder.path(), LOMUND_SIGNAL_SERVER, kWindowTitle);
  const std::string& signal_url = scene.signal_url();

  lomund::session::SharingConfig config = scene.Config();
  config.askBeforeAdmitting = true;
  lomund::session::Sharing sharing(&scene.registry(), config);
  std::set<std::string> allowlist;
  for (int i = 0; i < kViewers; ++i) allowlist.insert("usr_bench_" + std::to_string(i));
  sharing.SetAllowlist(allowlist);

  sharing.Start(scene.Target());
  const std::string token = sharing.Token();
  const std::string url = scene.RtspUrl(token);
  PublishedFrames published(scene.registry().Find(token)->frames);
  std::printf("share %s: 1280x720 %u frames/s H.264 6 Mbit/s + AAC 128 kbit/s%s\n", url.c_str(), kFps,
              sharing.HasAudio() ? "" : " (no sound)");
  std::fflush(stdout);

  PollFor(sharing, kSettle);
  const Phase alone = Measure(sharing, published, seconds, [](bool) {});

  NewThreadsCpu player_threads;
  std::vector<std::unique_ptr<BackgroundProcess>> players;
  for (int i = 0; i < kPlayers; ++i) {
    const std::string name = "player" + std::to_string(i);
    players.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                 url, "-map", "0:v", "-fps_mode", "passthrough", "-flush_packets", "1", "-f", "framecrc",
                                 (folder / (name + ".crc")).string(), "-map", "0:a", "-f", "null", "-"},
        folder / (name + ".log")));
  }
  const auto players_decoding = [&] {
    for (int i = 0; i < kPlayers; ++i) {
      if (ReadFrameCrc(folder / ("player" + std::to_string(i) + ".crc")).frames == 0) return false;
    }
    return true;
  };
  if (!PollUntil(sharing, players_decoding, 40s)) {
    std::fprintf(stderr, "the players did not start decoding:\n%s\n", players[0]->Output().c_str());
    return 1;
  }
  PollFor(sharing, kSettle);
  const Phase with_players = Measure(sharing, published, seconds, player_threads);

  NewThreadsCpu viewer_threads;
  std::vector<std::unique_ptr<BackgroundProcess>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    const std::string name = "viewer" + std::to_string(i);
    viewers.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{LOMUND_SHARE_VIEWER_PEER, signal_url, token, "usr_bench_" + std::to_string(i),
                                 (folder / (name + ".tally")).string()},
        folder / (name + ".log")));
  }
  const auto viewers_receiving = [&] {
    const auto list = sharing.Viewers();
    if (list.size() != static_cast<std::size_t>(kViewers)) return false;
    return std::all_of(list.begin(), list.end(), [](const lomund::session::ViewerInfo& viewer) {
      return viewer.state == lomund::transport::PeerState::connected && viewer.frames > 0;
    });
  };
  if (!PollUntil(sharing, viewers_receiving, 60s)) {
    std::fprintf(stderr, "the viewers did not all connect (run inside a namespace like the tests'):\n%s\n",
                 viewers[0]->Output().c_str());
    return 1;
  }
  PollFor(sharing, kSettle);

  // The other processes' CPU over the measured phase, and that of the
  // threads the viewers brought into the sharer (their senders, the WebRTC
  // loop), which the encoder's ups and downs do not blur.
  std::map<std::string, double> others;
  const auto count_others = [&](bool starting) {
    viewer_threads(starting);
    const double sign = starting ? -1 : 1;
    for (const auto& viewer : viewers) others["viewers"] += sign * ProcessCpuSeconds(viewer->pid());
    for (const auto& player : players) others["players"] += sign * ProcessCpuSeconds(player->pid());
    others["signal server"] += sign * ProcessCpuSeconds(scene.signal_pid());
    others["picture player"] += sign * ProcessCpuSeconds(scene.picture_pid());
    if (const pid_t x = PidFromEnvironment("LOMUND_XVFB_PID")) others["X server"] += sign * ProcessCpuSeconds(x);
    if (const pid_t pulse = PidFromEnvironment("LOMUND_PULSE_PID")) {
      others["sound server"] += sign * ProcessCpuSeconds(pulse);
    }
  };
  const Phase with_viewers = Measure(sharing, published, seconds, count_others);

  // Then players and viewers side by side: in each round the threads each
  // started in the sharer, over the same stretch of time.
  std::vector<double> per_player, per_viewer;
  const auto round = std::max(std::chrono::milliseconds(seconds) / kRounds, std::chrono::milliseconds(1000));
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double players_cpu = player_threads.Now(), viewers_cpu = viewer_threads.Now();
    PollFor(sharing, round);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    per_player.push_back(100 * (player_threads.Now() - players_cpu) / elapsed / kPlayers);
    per_viewer.push_back(100 * (viewer_threads.Now() - viewers_cpu) / elapsed / kViewers);
  }
  const std::string load_at_end = LoadAverage();

  // The senders' counts just before the share ends; ending it closes the
  // subscriptions first, so nothing is sent after the last whole frame.
  const std::vector<lomund::session::ViewerInfo> sent = sharing.Viewers();
  sharing.Stop();
  for (const auto& player : players) {
    for (int wait = 0; wait < 150 && player->Running(); ++wait) std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);  // the viewers write their last tally

  std::printf("load average: %s at the start, %s at the end (%u cores)\n", load_at_start.c_str(),
              load_at_end.c_str(), std::thread::hardware_concurrency());
  std::printf("\n%-28s %8s %8s %12s\n", "phase", "seconds", "cores", "published/s");
  const auto print_phase = [](const char* name, const Phase& phase) {
    std::printf("%-28s %8.1f %8.3f %12.2f\n", name, phase.seconds, phase.Cores(), phase.published / phase.seconds);
  };
  print_phase("share alone", alone);
  print_phase("+ 4 RTSP players", with_players);
  print_phase("+ 4 players and 8 viewers", with_viewers);
  std::printf("sharer CPU per RTSP player: %.2f %% of a core; per viewer: %.2f %% of a core\n",
              100 * (with_players.Cores() - alone.Cores()) / kPlayers,
              100 * (with_viewers.Cores() - with_players.Cores()) / kViewers);
  std::printf("the %zu threads the players started in the sharer: %.3f cores, %.2f %% of a core per player\n",
              player_threads.count(), player_threads.cpu() / with_players.seconds,
              100 * player_threads.cpu() / with_players.seconds / kPlayers);
  std::printf("the %zu threads the viewers started in the sharer: %.3f cores, %.2f %% of a core per viewer\n",
              viewer_threads.count(), viewer_threads.cpu() / with_viewers.seconds,
              100 * viewer_threads.cpu() / with_viewers.seconds / kViewers);
  std::printf("  each (%% of a core / times put on a core per second):");
  for (const ThreadUse& use : viewer_threads.PerThread()) {
    std::printf(" %.2f/%.0f", 100 * use.cpu / with_viewers.seconds, use.runs / with_viewers.seconds);
  }
  std::printf("\n");
  const auto print_rounds = [](const char* name, std::vector<double> figures) {
    std::ranges::sort(figures);
    std::printf("%s: p50 %.2f, range %.2f-%.2f %% of a core\n", name, figures[figures.size() / 2], figures.front(),
                figures.back());
  };
  std::printf("side by side, %d rounds, the threads each started in the sharer:\n", kRounds);
  print_rounds("  per RTSP player", per_player);
  print_rounds("  per viewer", per_viewer);

  std::printf("\n%-8s %-6s %7s %8s %9s %7s %6s %8s %8s %8s\n", "viewer", "peer", "kbit/s", "sent", "timeline",
              "whole", "lost", "pkt lost", "audio", "au lost");
  std::uint64_t viewers_lost = 0;
  for (int i = 0; i < kViewers; ++i) {
    const std::string user = "usr_bench_" + std::to_string(i);
    const std::string tally = ReadFile(folder / ("viewer" + std::to_string(i) + ".tally"));
    const auto info = std::find_if(sent.begin(), sent.end(),
                                   [&](const lomund::session::ViewerInfo& viewer) { return viewer.user_id == user; });
    const std::uint64_t handled = info != sent.end() ? info->frames : 0;
    const std::uint64_t whole = Field(tally, "whole_frames");
    const std::uint64_t timeline =
        Field(tally, "video_packets") > 0 ? Field(tally, "last_timestamp") / kRtpTicksPerFrame + 1 : 0;
    const std::uint64_t lost = std::max(timeline, handled) - std::min(whole, std::max(timeline, handled));
    viewers_lost += lost;
    std::printf("%-8d %-6s %7u %8llu %9llu %7llu %6llu %8llu %8llu %8llu\n", i,
                info != sent.end() ? info->peer.c_str() : "-", info != sent.end() ? info->kbps : 0,
                static_cast<unsigned long long>(handled),
                static_cast<unsigned long long>(timeline), static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(Field(tally, "video_lost")),
                static_cast<unsigned long long>(Field(tally, "audio_packets")),
                static_cast<unsigned long long>(Field(tally, "audio_lost")));
  }

  std::printf("\n%-8s %8s %9s %6s %s\n", "player", "decoded", "timeline", "lost", "errors");
  std::uint64_t players_lost = 0;
  for (int i = 0; i < kPlayers; ++i) {
    const std::string name = "player" + std::to_string(i);
    const Decoded decoded = ReadFrameCrc(folder / (name + ".crc"));
    const std::uint64_t lost = decoded.timeline - std::min(decoded.frames, decoded.timeline);
    players_lost += lost;
    std::string errors = players[i]->Output();
    std::replace(errors.begin(), errors.end(), '\n', ' ');
    std::printf("%-8d %8llu %9llu %6llu %s\n", i, static_cast<unsigned long long>(decoded.frames),
                static_cast<unsigned long long>(decoded.timeline), static_cast<unsigned long long>(lost),
                errors.empty() ? "none" : errors.c_str());
  }

  std::printf("\ncores while the viewers watched: sharer %.3f", with_viewers.Cores());
  double total = with_viewers.sharer;
  for (const auto& [name, cpu] : others) {
    std::printf(", %s %.3f", name.c_str(), cpu / with_viewers.seconds);
    total += cpu;
  }
  std::printf("; all %.3f\n", total / with_viewers.seconds);
  std::printf("frames lost: %llu by the viewers, %llu by the players (target 0)\n",
              static_cast<unsigned long long>(viewers_lost), static_cast<unsigned long long>(players_lost));
  return 0;
}
