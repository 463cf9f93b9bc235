// lomund-ui: restore mode or one instance per RTSP port and pipe, then the
// daemon host, the main window and the event loop, shut down in a fixed order.

#include <curl/curl.h>
#include <signal.h>

#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <exception>
#include <memory>
#include <string>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/encode/h264_encoder.h"
#include "lomund/log.h"
#include "lomund/platform/pipe/build_constants.h"
#include "lomund/utf.h"
#include "lomund/ui/allowlist.h"
#include "lomund/ui/daemon_host.h"
#include "log_folder.h"
#include "lomund/ui/main_window.h"
#include "lomund/ui/network_settings.h"
#include "problem_text.h"
#include "lomund/ui/quality_settings.h"
#include "quit_on_signals.h"
#include "restore_mode.h"
#include "lomund/ui/single_instance.h"
#include "start_options.h"
#include "lomund/ui/update_check.h"
#include "update_prompt.h"

namespace {

// Hands a waiting viewer to the window's thread; runs on a signalling thread.
struct ViewerPendingForwarder {
  lomund::ui::MainWindow* window;

  void operator()(std::string peer, lomund::transport::PeerIdentity identity) const {
    QMetaObject::invokeMethod(
        window,
        [window = window, peer = QString::fromStdString(peer), user_id = QString::fromStdString(identity.userId),
         name = QString::fromStdString(identity.displayName)] { window->AskAdmission(peer, user_id, name); },
        Qt::QueuedConnection);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A player or the stub hanging up mid-answer must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  if (const int restored = lomund::ui::RunRestoreMode(argc, argv); restored >= 0) return restored;

  const lomund::ui::DaemonHostConfig defaults;
  const lomund::ui::InstanceOptions instance = lomund::ui::ReadInstanceOptions(
      lomund::ui::ArgumentsAfterProgram(argc, argv), {defaults.rtspPort, defaults.pipeName, false, false, false, {}});
  // Answered before anything that could fail or wait: a port in use, another
  // instance.
  if (instance.help) {
    std::fputs(lomund::ui::HelpText().c_str(), stdout);
    return 0;
  }
  if (instance.version) {
    std::printf("lomund-ui %s\n", lomund::kVersion);
    return 0;
  }
  if (!instance.problem.empty()) {
    std::fprintf(stderr, "%s\n", instance.problem.c_str());
    return 2;
  }
  if (instance.debug_log) lomund::SetLogLevel(lomund::LogLevel::Debug);
  const std::string key = lomund::ui::MakeInstanceKey(instance.rtsp_port, instance.pipe_name);
  const bool default_instance = key == lomund::ui::MakeInstanceKey(defaults.rtspPort, defaults.pipeName);
  if (!lomund::ui::AcquireSingleInstance(key)) return 0;

  QApplication app(argc, argv);
  QApplication::setApplicationName("Lomund");
  QApplication::setOrganizationName("Lomund");
  // The menu entry's name, by which a desktop matches the window to its icon.
  QApplication::setDesktopFileName(LOMUND_APP_ID);
  QApplication::setQuitOnLastWindowClosed(false);
  // From here a logout or Ctrl+C shuts down like the tray's quit.
  const lomund::ui::QuitOnSignals quit_on_signals;
  const std::string log_name = default_instance ? "lomund-ui.log" : "lomund-ui-" + key + ".log";
  lomund::OpenLogFile(lomund::Utf8ToWide((lomund::ui::LogFolder() / log_name).string()));

  [[maybe_unused]] lomund::daemon::WinsockRuntime winsock;
  [[maybe_unused]] lomund::encode::MediaFoundationRuntime media_foundation;
  // Once, before the update check's thread can make a handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  lomund::ui::DaemonHostConfig config;
  config.quality = lomund::ui::LoadQuality();
  LOMUND_LOG_INFO("quality {}x{}@{} v={}kbps a={}kbps/{}", config.quality.width, config.quality.height,
                  config.quality.fps, config.quality.videoKbps, config.quality.audioKbps,
                  config.quality.mono ? "mono" : "stereo");
  config.iceServers = lomund::ui::BuildIceServers(lomund::ui::LoadNetworkSettings());
  config.allowlist = lomund::ui::LoadAllowlist().Ids();
  const lomund::ui::HostOptions options = lomund::ui::ReadHostOptions(lomund::ui::ArgumentsAfterProgram(argc, argv));
  if (options.rtsp_port) config.rtspPort = *options.rtsp_port;
  if (options.pipe_name) config.pipeName = *options.pipe_name;
  if (options.signal_url) config.signalUrl = *options.signal_url;
  if (options.no_stub) config.installStub = false;
  const std::string update_url = options.update_url.value_or(lomund::ui::UpdateUrlForSignal(config.signalUrl));

  auto host = std::make_unique<lomund::ui::DaemonHost>(config);
  try {
    host->Start();
  } catch (const std::exception& error) {
    LOMUND_LOG_ERROR("could not start: {}", error.what());
    QMessageBox::critical(nullptr, QObject::tr("Lomund couldn't start"), lomund::ui::StartFailureText(error),
                          QMessageBox::Ok);
    host.reset();
    curl_global_cleanup();
    return 1;
  }

  auto window = std::make_unique<lomund::ui::MainWindow>(host.get());
  window->show();
  lomund::ui::InstallShowRequestFilter(window.get());
  lomund::ui::UpdateCheck update = lomund::ui::CheckForUpdate(
      window.get(), lomund::kVersion, QString::fromStdString(update_url),
      [window = window.get()](const lomund::ui::Release& release, const QString& current) {
        lomund::ui::ShowUpdatePrompt(window, release, current);
      });
  host->OnViewerPending(ViewerPendingForwarder{window.get()});

  const int code = QApplication::exec();
  // The check's thread must be gone before the window it reports to.
  update.Reset();
  host->Stop();
  window.reset();
  host.reset();
  curl_global_cleanup();
  return code;
}
