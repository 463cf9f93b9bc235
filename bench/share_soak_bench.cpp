// Memory, descriptors and threads of a share held for a long time under
// churn: one real share (a player window showing a moving, noisy test picture
// with a tone, shared at 1280x720 30 frames/s H.264 6 Mbit/s + AAC, served on
// the local RTSP server and through the local signal server), watched all the
// time by one remote viewer and one RTSP player, while more viewers (each an
// answering link in a process of its own, under a user id never seen before)
// join and leave every few seconds and more RTSP players (ffmpeg) connect and
// go, half of them ending in an orderly way and half killed mid-stream.
//
// The share's time is the steady clock (frames at their rate, links with
// their real time-outs), so the run takes the time it reports on; the churn
// is what is sped up: about 100 viewer joins and 60 player connections per
// 10 minutes, where a real share sees a few.
//
// Every 30 s a line with the allocator's own figures (glibc mallinfo2): bytes
// in use (small blocks plus mmapped ones), bytes the allocator keeps free in
// its arenas, the arenas' size, resident memory, open descriptors and
// threads. At the end, after a warm-up (5 minutes, or a third of a shorter
// run), the slope of each per hour, fitted over the samples, alone and with
// the number of threads (which follows the viewers and players connected at
// the sample) held equal: memory in use that keeps rising is a leak; arenas
// that grow while the use stays flat are memory the allocator keeps.
//
// Run in a network namespace like the tests', on a display and a sound server
// of its own, for the given minutes (default 30):
//   bench/on_display.sh build/release 1920x1080 bench/share_soak_bench [minutes]

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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
using lomund::test::BackgroundProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kWindowTitle = "Soak picture";
constexpr auto kSampleEvery = 30s;
constexpr auto kLongestWarmUp = 5min;
// Churning viewers: this many at once, one of them replaced at each turn.
constexpr int kChurningViewers = 4;
constexpr auto kViewerTurn = 3s;
// Churning players likewise.
constexpr int kChurningPlayers = 3;
constexpr auto kPlayerTurn = 5s;
constexpr double kMiB = 1024.0 * 1024.0;

std::size_t EntriesIn(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

long ResidentPages() {
  long size = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident;
}

struct Sample {
  double hours = 0;          // since the share started
  double in_use = 0;         // MiB: small blocks in use plus mmapped blocks
  double kept_free = 0;      // MiB: free in the arenas, kept by the allocator
  double arenas = 0;         // MiB: the arenas' size plus mmapped blocks
  double resident = 0;       // MiB
  double descriptors = 0;
  double threads = 0;
};

Sample Take(Clock::time_point start) {
  const struct mallinfo2 info = mallinfo2();
  Sample sample;
  sample.hours = std::chrono::duration<double, std::ratio<3600>>(Clock::now() - start).count();
  sample.in_use = static_cast<double>(info.uordblks + info.hblkhd) / kMiB;
  sample.kept_free = static_cast<double>(info.fordblks) / kMiB;
  sample.arenas = static_cast<double>(info.arena + info.hblkhd) / kMiB;
  sample.resident = static_cast<double>(ResidentPages()) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
  sample.descriptors = static_cast<double>(EntriesIn("/proc/self/fd"));
  sample.threads = static_cast<double>(EntriesIn("/proc/self/task"));
  return sample;
}

// Least-squares slopes of a figure per hour: against time alone, and
// against time with the number of threads beside it. Each viewer and player
// connected brings threads and memory, and more of them happen to be
// connected at some samples than at others; holding the threads equal takes
// that out of the figure's growth.
struct Slopes {
  double alone = 0;
  double at_equal_threads = 0;
};

Slopes SlopesPerHour(const std::vector<Sample>& samples, double Sample::*figure) {
  if (samples.size() < 2) return {};
  const double count = static_cast<double>(samples.size());
  double mean_t = 0, mean_n = 0, mean_y = 0;
  for (const Sample& s : samples) {
    mean_t += s.hours / count;
    mean_n += s.threads / count;
    mean_y += s.*figure / count;
  }
  double tt = 0, nn = 0, tn = 0, ty = 0, ny = 0;
  for (const Sample& s : samples) {
    const double t = s.hours - mean_t, n = s.threads - mean_n, y = s.*figure - mean_y;
    tt += t * t;
    nn += n * n;
    tn += t * n;
    ty += t * y;
    ny += n * y;
  }
  Slopes slopes;
  if (tt > 0) slopes.alone = ty / tt;
  const double determinant = tt * nn - tn * tn;
  slopes.at_equal_threads = determinant > 0 ? (ty * nn - ny * tn) / determinant : slopes.alone;
  return slopes;
}

void PrintSample(const Sample& s) {
  std::printf("%7.1f %9.1f %9.1f %9.1f %9.1f %5.0f %7.0f\n", s.hours * 60, s.in_use, s.kept_free, s.arenas,
              s.resident, s.descriptors, s.threads);
  std::fflush(stdout);
}

// A place of its own for each of a few churning helper processes; a turn
// replaces the oldest, and counts whether it got what it came for.
class Churn {
 public:
  using Starter = std::function<std::unique_ptr<BackgroundProcess>(int joined)>;
  using Served = std::function<bool(int joined)>;
  Churn(int places, Starter start, Served served)
      : places_(places), start_(std::move(start)), served_(std::move(served)) {}
  void Turn() {
    if (static_cast<int>(running_.size()) == places_) {
      const int leaving = joined_ - places_;
      if (!kill_softly_) kill(running_.front()->pid(), SIGKILL);
      kill_softly_ = !kill_softly_;
      running_.erase(running_.begin());
      ++left_;
      if (served_(leaving)) ++served_count_;
    }
    running_.push_back(start_(joined_++));
  }
  int joined() const { return joined_; }
  int left() const { return left_; }
  int served() const { return served_count_; }

 private:
  int places_;
  Starter start_;
  Served served_;
  std::vector<std::unique_ptr<BackgroundProcess>> running_;
  int joined_ = 0;
  int left_ = 0;
  int served_count_ = 0;
  bool kill_softly_ = true;
};

// The number after "key=" in a file of key=value pairs, its last one; 0 when missing.
std::uint64_t LastField(const std::filesystem::path& path, const std::string& key) {
  const std::string text = lomund::test::ReadFile(path);
  const std::size_t at = text.rfind(key + "=");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// Holds the share for the minutes given (default 30) and prints the figures.
int Run(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
  const auto duration =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
  const auto warm_up = std::min<Clock::duration>(kLongestWarmUp, duration / 3);
  const std::string load_at_start = lomund::bench::LoadAverage();
  lomund::test::TempDir folder;

  lomund::bench::ShareScene scene(folder.path(), LOMUND_SIGNAL_SERVER, kWindowTitle);
  const std::string& signal_url = scene.signal_url();
  lomund::session::Sharing sharing(&scene.registry(), scene.Config());

  const Clock::time_point start = Clock::now();
  sharing.Start(scene.Target());
  const std::string token = sharing.Token();
  const std::string url = scene.RtspUrl(token);

  const auto viewer = [&](const std::string& user, const std::string& name) {
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{LOMUND_SHARE_VIEWER_PEER, signal_url, token, user,
                                 (folder / (name + ".tally")).string()},
        folder / (name + ".log"));
  };
  const auto player = [&](const std::string& name) {
    std::filesystem::remove(folder / (name + ".progress"));
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-progress",
                                 (folder / (name + ".progress")).string(), "-rtsp_transport", "tcp", "-i", url,
                                 "-map", "0:v", "-map", "0:a", "-f", "null", "-"},
        folder / (name + ".log"));
  };
  const auto viewer_name = [](int joined) { return "viewer" + std::to_string(joined % 8); };
  const auto player_name = [](int joined) { return "player" + std::to_string(joined % 8); };
  const auto steady_viewer = viewer("usr_soak_steady", "viewer_steady");
  const auto steady_player = player("player_steady");
  Churn viewers(
      kChurningViewers, [&](int joined) { return viewer("usr_soak_" + std::to_string(joined), viewer_name(joined)); },
      [&](int joined) { return LastField(folder / (viewer_name(joined) + ".tally"), "whole_frames") > 0; });
  Churn players(
      kChurningPlayers, [&](int joined) { return player(player_name(joined)); },
      [&](int joined) { return LastField(folder / (player_name(joined) + ".progress"), "frame") > 0; });

  std::printf("share %s for %.1f minutes: one viewer and one player throughout, %d viewers replaced one every %lld s, "
              "%d players one every %lld s\n",
              url.c_str(), minutes, kChurningViewers, static_cast<long long>(kViewerTurn.count()), kChurningPlayers,
              static_cast<long long>(kPlayerTurn.count()));
  std::printf("%7s %9s %9s %9s %9s %5s %7s\n", "minute", "in use", "kept free", "arenas", "resident", "fds",
              "threads");
  std::printf("%7s %9s %9s %9s %9s\n", "", "MiB", "MiB", "MiB", "MiB");
  std::vector<Sample> samples{Take(start)};
  PrintSample(samples.back());
  Clock::time_point next_sample = start + kSampleEvery;
  Clock::time_point next_viewer = start;
  Clock::time_point next_player = start;
  while (Clock::now() < start + duration) {
    const Clock::time_point now = Clock::now();
    if (now >= next_viewer) {
      viewers.Turn();
      next_viewer += kViewerTurn;
    }
    if (now >= next_player) {
      players.Turn();
      next_player += kPlayerTurn;
    }
    if (now >= next_sample) {
      samples.push_back(Take(start));
      PrintSample(samples.back());
      next_sample += kSampleEvery;
    }
    lomund::bench::PollFor(sharing, 500ms);
  }
  samples.push_back(Take(start));
  PrintSample(samples.back());
  const std::vector<lomund::session::ViewerInfo> at_end = sharing.Viewers();
  const bool steady_player_running = steady_player->Running();
  const std::string load_at_end = lomund::bench::LoadAverage();

  const double warm_up_hours = std::chrono::duration<double, std::ratio<3600>>(warm_up).count();
  std::vector<Sample> after_warm_up;
  for (const Sample& s : samples) {
    if (s.hours >= warm_up_hours) after_warm_up.push_back(s);
  }
  const Sample& first = after_warm_up.empty() ? samples.front() : after_warm_up.front();
  const Sample& last = samples.back();
  std::printf("\nload average: %s at the start, %s at the end (%u cores)\n", load_at_start.c_str(),
              load_at_end.c_str(), std::thread::hardware_concurrency());
  std::printf("churn: %d viewers joined, %d of the %d that left had whole pictures; %d players connected, %d of the "
              "%d that went had decoded pictures\n",
              viewers.joined(), viewers.served(), viewers.left(), players.joined(), players.served(), players.left());
  std::printf("at the end: %zu viewers listed, the steady viewer %llu whole pictures, the steady player %s\n",
              at_end.size(),
              static_cast<unsigned long long>(LastField(folder / "viewer_steady.tally", "whole_frames")),
              steady_player_running ? "still playing" : "gone");
  std::printf("after a warm-up of %.1f minutes, %zu samples from minute %.1f to %.1f:\n", warm_up_hours * 60,
              after_warm_up.size(), first.hours * 60, last.hours * 60);
  std::printf("%-12s %10s %10s %10s %16s %16s\n", "", "at start", "warmed", "at end", "slope per hour",
              "at equal threads");
  const auto row = [&](const char* name, double Sample::*figure, const char* unit) {
    const Slopes slopes = SlopesPerHour(after_warm_up, figure);
    std::printf("%-12s %10.1f %10.1f %10.1f %12.2f %-3s", name, samples.front().*figure, first.*figure,
                last.*figure, slopes.alone, unit);
    if (figure != &Sample::threads) std::printf(" %12.2f %s", slopes.at_equal_threads, unit);
    std::printf("\n");
  };
  row("in use", &Sample::in_use, "MiB");
  row("kept free", &Sample::kept_free, "MiB");
  row("arenas", &Sample::arenas, "MiB");
  row("resident", &Sample::resident, "MiB");
  row("descriptors", &Sample::descriptors, "");
  row("threads", &Sample::threads, "");
  sharing.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "share_soak_bench: %s\n", error.what());
    return 1;
  }
}
