#pragma once
// The running instance's end of the show request: a local socket that takes
// "show\n" from processes of the same user and brings the window forward.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <filesystem>

class QSocketNotifier;

namespace lomund::ui {

class ShowRequestFilter : public QObject {
 public:
  // Binds `path` (replacing a stale socket: the caller holds the instance
  // lock) and lives as long as the application object. Logs and does
  // nothing when the socket cannot be made.
  static void Install(QWidget* window, const std::filesystem::path& path);
  ~ShowRequestFilter() override;

 private:
  ShowRequestFilter(QWidget* window, int listen_fd);
  void AcceptPending();
  void ShowWindow();

  QPointer<QWidget> window_;
  int listen_fd_;
  QSocketNotifier* notifier_;
};

}  // namespace lomund::ui
