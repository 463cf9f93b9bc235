// The share picker's two timer slots on the GUI thread: one thumbnail tick
// (every monitor and window grabbed and scaled) with 10 helper windows open,
// and one list refresh with 50; then one monitor thumbnail read through
// shared memory and through GetImage. Needs an X display with RandR:
//   bench/on_display.sh build/release 1920x1080 bench/bench_picker
//   bench/on_display.sh build/release 3840x2160 bench/bench_picker

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QListWidget>
#include <string>
#include <vector>

#include "lomund/platform/x11/connection.h"
#include "lomund/platform/x11/monitors.h"
#include "lomund/platform/x11/preview_grab.h"
#include "lomund/ui/picker_dialog.h"

namespace {

constexpr int kPreviewWindows = 10;
constexpr int kListWindows = 50;

std::vector<pid_t> helpers;
// The helpers run until their standard input ends: this pipe's write end
// stays open for the bench's life.
int helper_input = -1;

// Opens helper windows until `count` are open.
void OpenHelperWindows(int count) {
  if (helper_input < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    helper_input = ends[0];
  }
  const int first = static_cast<int>(helpers.size());
  for (int i = first; i < count; ++i) {
    // Made before the fork: the child of a threaded program only calls exec.
    const std::string title = "bench window " + std::to_string(i);
    const std::string at = std::to_string(20 * (i % 40)) + "," + std::to_string(15 * (i % 40));
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Their "window 0x..." lines would mix with the figures.
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(helper_input, STDIN_FILENO);
      ::execl(LOMUND_WINDOW_HELPER, LOMUND_WINDOW_HELPER, "--title", title.c_str(), "--pattern", "--size", "640x360",
              "--at", at.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    helpers.push_back(pid);
  }
  if (static_cast<int>(helpers.size()) > first) ::sleep(2);
}

void BM_RefreshPreviews(benchmark::State& state) {
  OpenHelperWindows(kPreviewWindows);
  lomund::ui::PickerDialog picker(nullptr);
  picker.show();
  QCoreApplication::processEvents();
  for (auto _ : state) QMetaObject::invokeMethod(&picker, "RefreshPreviews", Qt::DirectConnection);
  const auto* list = picker.findChild<QListWidget*>();
  int live = 0;
  for (int i = 0; i < list->count(); ++i) live += list->item(i)->toolTip().isEmpty() ? 1 : 0;
  state.counters["entries"] = list->count();
  state.counters["live"] = live;
}

void BM_RefreshList(benchmark::State& state) {
  OpenHelperWindows(kListWindows);
  lomund::ui::PickerDialog picker(nullptr);
  for (auto _ : state) QMetaObject::invokeMethod(&picker, "RefreshList", Qt::DirectConnection);
  state.counters["entries"] = picker.findChild<QListWidget*>()->count();
}

// One monitor thumbnail: the read, then sampling down and the smooth pass.
// Argument 1 reads through shared memory, 0 with GetImage.
void BM_GrabMonitorPreview(benchmark::State& state) {
  lomund::platform::x11::Connection connection;
  lomund::platform::x11::PreviewGrabber grabber(connection, state.range(0) != 0);
  const auto monitors = lomund::platform::x11::ListMonitors(connection);
  if (!monitors || monitors->empty()) return state.SkipWithError("no monitor");
  QImage thumbnail;
  for (auto _ : state) {
    thumbnail = lomund::ui::GrabMonitorPreview(&grabber, monitors->front().name_atom, QSize(256, 144));
  }
  if (thumbnail.isNull()) state.SkipWithError("no thumbnail");
}

// Scaling alone, from a picture of the given width at 16:9.
void BM_ScalePreview(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  QImage picture(width, width * 9 / 16, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  for (auto _ : state) benchmark::DoNotOptimize(lomund::ui::ScalePreview(picture, QSize(256, 144)));
}

BENCHMARK(BM_RefreshPreviews)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalePreview)->ArgName("width")->Arg(640)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabMonitorPreview)->ArgName("shared_memory")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const pid_t pid : helpers) ::kill(pid, SIGTERM);
  return 0;
}
