#pragma once
// CPU time of this and of other processes, the machine's load average, and
// starting helper programs, for the side-by-side CPU benchmarks.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace lomund::bench {

inline double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of this process so far.
inline double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// Starts a program; a helper gets a standard input that stays open (it ends
// when its input closes).
inline pid_t Spawn(const std::vector<std::string>& argv, bool helper) {
  int input[2] = {-1, -1};
  if (helper && pipe(input) != 0) return -1;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (helper) {
      dup2(input[0], STDIN_FILENO);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (helper) close(input[0]);  // the write end stays open until this program ends
  return pid;
}

// User and system time from a /proc stat file; 0 when it cannot be read.
inline double StatCpuSeconds(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char text[4096] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const std::string stat(text, size);
  unsigned long user = 0, system = 0;
  // Fields after the command's closing bracket: state is field 3, utime 14.
  std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
              &system);
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system time of another process so far.
inline double ProcessCpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// What the scheduler counts of one of this process's threads so far: the
// time it ran, in nanoseconds (the stat file's clock ticks are too coarse for
// a thread using a fraction of a percent of a core), and how often it was
// put on a core; zeros when it cannot be read.
struct ThreadSchedule {
  double cpu_seconds = 0;
  unsigned long long runs = 0;
};
inline ThreadSchedule ThreadScheduleOf(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  unsigned long long run = 0, wait = 0, runs = 0;
  file >> run >> wait >> runs;
  return {static_cast<double>(run) / 1e9, runs};
}
inline double ThreadCpuSeconds(pid_t thread) { return ThreadScheduleOf(thread).cpu_seconds; }

// The ids of this process's threads.
inline std::set<pid_t> OwnThreads() {
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return threads;
}

// The threads this process started since `before`.
inline std::vector<pid_t> StartedSince(const std::set<pid_t>& before) {
  std::vector<pid_t> started;
  std::ranges::set_difference(OwnThreads(), before, std::back_inserter(started));
  return started;
}

// What the scheduler counts of `threads` so far, in all.
inline double CpuSecondsOf(const std::vector<pid_t>& threads) {
  double sum = 0;
  for (const pid_t thread : threads) sum += ThreadCpuSeconds(thread);
  return sum;
}

// The X server's pid as on_display.sh passes it; 0 without it.
inline pid_t XServerPid() {
  const char* pid = std::getenv("LOMUND_XVFB_PID");
  return pid != nullptr ? static_cast<pid_t>(std::atoi(pid)) : 0;
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg shows them.
inline std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace lomund::bench
