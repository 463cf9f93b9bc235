// MainWindow::Refresh, the window's 500 ms step on the GUI thread, while
// sharing the screen to 50 connected viewers: the call alone, and the call
// with the repaint it causes. The viewers are answering links in this process
// behind an in-process signal server; the share runs at 640x360, 15 fps and
// 1.5 Mbit/s so that 50 of them leave the machine room to measure. Run it in
// a namespace, on a display:
//   bench/on_display.sh build/release 1920x1080 bench/bench_main_window

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lomund/capture/capturable.h"
#include "lomund/signal_server/server.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/signal_client.h"
#include "lomund/ui/daemon_host.h"
#include "lomund/ui/main_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kViewers = 50;

// Settings, VRChat's folders and the pipe of the bench's own, removed at exit.
struct Folders {
  Folders() {
    char pattern[] = "/tmp/lomund-bench-window.XXXXXX";
    root = ::mkdtemp(pattern);
    for (const char* folder : {"config/Lomund", "data", "prefix"}) fs::create_directories(root / folder);
    std::FILE* conf = std::fopen((root / "config/Lomund/Lomund.conf").c_str(), "w");
    std::fputs("[network]\nstun=none\n", conf);
    std::fclose(conf);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("LOMUND_VRCHAT_PREFIX", (root / "prefix").c_str(), 1);
  }
  ~Folders() { fs::remove_all(root); }
  fs::path root;
};

// A viewer as a browser would be one: it answers the share's offer.
class Viewer {
 public:
  Viewer(const std::string& url, const std::string& token, int number)
      : link_(lomund::transport::CreateAnswerer({})),
        signal_(lomund::transport::CreateViewerSignalClient(
            {url, token, "", fmt::format("usr_{:08x}-0000-4000-8000-{:012x}", number, number),
             fmt::format("Viewer {}", number), std::nullopt})) {
    link_->OnLocalDescription([this](const std::string& sdp) { signal_->SendAnswer(sdp); });
    signal_->OnOffer([this](const std::string& sdp) { link_->SetRemoteDescription(sdp); });
    signal_->Start();
  }
  ~Viewer() {
    signal_->Stop();
    link_->Close();
  }

 private:
  std::unique_ptr<lomund::transport::PeerLink> link_;
  std::unique_ptr<lomund::transport::SignalClient> signal_;
};

struct SharingToViewers {
  SharingToViewers() {
    lomund::signal_server::ServerOptions options;
    options.keepRecords = false;
    signal = std::make_unique<lomund::signal_server::Server>(options);
    lomund::ui::DaemonHostConfig config;
    config.rtspPort = 0;
    config.pipeName = (folders.root / "pipe").string();
    config.signalUrl = signal->SignalUrl();
    config.installStub = false;
    config.quality = {640, 360, 15, 1500, 96, true};
    host = std::make_unique<lomund::ui::DaemonHost>(config);
    host->Start();
  }
  ~SharingToViewers() {
    // The share goes first, so no sender finds its viewer gone.
    host->Stop();
    viewers.clear();
  }

  // Shares the first monitor and lets the viewers in; false when they do not
  // all connect.
  bool Share() {
    const auto monitors = lomund::capture::EnumerateMonitors();
    if (monitors.empty()) return false;
    lomund::session::ShareTarget target;
    target.target.kind = lomund::capture::CaptureTarget::Kind::Monitor;
    target.target.monitor = monitors.front().handle;
    target.target.show_border = true;
    target.target.show_cursor = true;
    target.label = monitors.front().name;
    target.whole_device_audio = true;
    host->sharing().Start(target);
    for (int i = 0; i < kViewers; ++i) {
      viewers.push_back(std::make_unique<Viewer>(signal->SignalUrl(), host->sharing().Token(), i));
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Connected() < kViewers && std::chrono::steady_clock::now() < deadline) {
      for (const lomund::session::PendingViewer& pending : host->sharing().PendingViewers()) {
        host->sharing().Admit(pending.peer);
      }
      std::this_thread::sleep_for(50ms);
    }
    return Connected() == kViewers;
  }

  int Connected() const {
    int connected = 0;
    for (const lomund::session::ViewerInfo& viewer : host->sharing().Viewers()) {
      connected += viewer.state == lomund::transport::PeerState::connected ? 1 : 0;
    }
    return connected;
  }

  Folders folders;
  std::unique_ptr<lomund::signal_server::Server> signal;
  std::unique_ptr<lomund::ui::DaemonHost> host;
  std::vector<std::unique_ptr<Viewer>> viewers;
};

SharingToViewers* setup = nullptr;

std::unique_ptr<lomund::ui::MainWindow> ShownWindow() {
  auto window = std::make_unique<lomund::ui::MainWindow>(setup->host.get());
  // Only the bench calls Refresh.
  for (QTimer* timer : window->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) timer->stop();
  window->show();
  QCoreApplication::processEvents();
  return window;
}

void BM_Refresh(benchmark::State& state) {
  const auto window = ShownWindow();
  for (auto _ : state) QMetaObject::invokeMethod(window.get(), "Refresh", Qt::DirectConnection);
  state.counters["viewers"] = static_cast<double>(setup->host->sharing().Viewers().size());
}

void BM_RefreshAndRepaint(benchmark::State& state) {
  const auto window = ShownWindow();
  for (auto _ : state) {
    QMetaObject::invokeMethod(window.get(), "Refresh", Qt::DirectConnection);
    window->repaint();
  }
}

BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAndRepaint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lomund");
  QApplication::setOrganizationName("Lomund");
  benchmark::Initialize(&argc, argv);
  SharingToViewers sharing;
  setup = &sharing;
  if (!sharing.Share()) {
    std::fprintf(stderr, "only %d of %d viewers connected\n", sharing.Connected(), kViewers);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
