// The share picker's two timer slots on the GUI thread: one thumbnail tick
// (every monitor and window grabbed and scaled) and one list refresh. Run on
// an X display with RandR, e.g. Xvfb at 1920x1080 or 3840x2160; opens
// LOMUND_BENCH_WINDOWS helper windows (default 10) first.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <string>
#include <vector>

#include "lomund/platform/x11/connection.h"
#include "lomund/platform/x11/monitors.h"
#include "lomund/ui/picker_dialog.h"

namespace {

std::vector<pid_t> OpenHelperWindows(int count) {
  std::vector<pid_t> helpers;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string title = "bench window " + std::to_string(i);
      const std::string at = std::to_string(20 * i) + "," + std::to_string(15 * i);
      ::execl(LOMUND_WINDOW_HELPER, LOMUND_WINDOW_HELPER, "--title", title.c_str(), "--pattern", "--size", "640x360",
              "--at", at.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    helpers.push_back(pid);
  }
  ::sleep(2);
  return helpers;
}

void BM_RefreshPreviews(benchmark::State& state) {
  lomund::ui::PickerDialog picker(nullptr);
  picker.show();
  QCoreApplication::processEvents();
  for (auto _ : state) QMetaObject::invokeMethod(&picker, "RefreshPreviews", Qt::DirectConnection);
}

void BM_RefreshList(benchmark::State& state) {
  lomund::ui::PickerDialog picker(nullptr);
  for (auto _ : state) QMetaObject::invokeMethod(&picker, "RefreshList", Qt::DirectConnection);
}

// One 1080p (or 4K) monitor thumbnail: GetImage, copy and smooth scale.
void BM_GrabMonitorPreview(benchmark::State& state) {
  lomund::platform::x11::Connection connection;
  const auto monitors = lomund::platform::x11::ListMonitors(connection);
  if (!monitors || monitors->empty()) return state.SkipWithError("no monitor");
  for (auto _ : state) {
    benchmark::DoNotOptimize(lomund::ui::GrabMonitorPreview(&connection, monitors->front().name_atom, QSize(256, 144)));
  }
}

BENCHMARK(BM_GrabMonitorPreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshPreviews)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* count = std::getenv("LOMUND_BENCH_WINDOWS");
  const std::vector<pid_t> helpers = OpenHelperWindows(count != nullptr ? std::atoi(count) : 10);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const pid_t pid : helpers) ::kill(pid, SIGTERM);
  return 0;
}
