#pragma once
// lomund-ui's one window: the share link and status, the viewers, the
// signed-in VRChat account, the buttons of the share and the settings
// dialogs, and the notification-area icon. It keeps no state of the share:
// every 500 ms Refresh redraws everything from the daemon host.

#include <QMainWindow>
#include <QString>
#include <memory>

#include "lomund/daemon/untrusted_urls.h"
#include "lomund/session/sharing.h"
#include "lomund/ui/admission_queue.h"
#include "lomund/ui/screen_cast_starter.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSystemTrayIcon;
class QTableWidget;
class QTimer;

namespace lomund::ui {

class DaemonHost;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `start_screen_cast` stands in for the desktop's portal in tests.
  explicit MainWindow(DaemonHost* host, QWidget* parent = nullptr,
                      ScreenCastStarter::StartFunction start_screen_cast = {});
  ~MainWindow() override;

  // A viewer waits to be let in; asked one box at a time.
  void AskAdmission(const QString& peer, const QString& user_id, const QString& display_name);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void PickAndShare();
  void StopSharing();
  void CopyShareUrl();
  void EditQuality();
  void EditNetwork();
  void EditAllowlist();
  void NewLink();
  void RemoveViewer();
  void ExtendShare();
  void ViewerSelectionChanged();
  void Refresh();

 private:
  void CreateTray();
  void ShowInFront();
  void UpdateUntrustedUrlsBanner();
  void UpdateViewers();
  QString SelectedViewerId() const;
  void Answer(const AdmissionRequest& request, const AdmissionAnswer& answer);
  // Starts the share, or moves the running one to `target`; a box says why
  // it could not.
  void ShareOrSwitch(const session::ShareTarget& target);
  // Asks the desktop for a screen cast and shares it once started; a cancel
  // in the desktop's chooser comes back to the picker.
  void ShareScreenCast(const platform::portal::StartOptions& options);

  DaemonHost* host_;
  QLabel* banner_;
  QLabel* status_;
  QLabel* sound_;
  QLabel* pipe_problem_;
  QLineEdit* link_;
  QPushButton* copy_;
  QPushButton* new_link_;
  QLabel* time_left_;
  QPushButton* extend_;
  QTableWidget* viewers_;
  QPushButton* remove_;
  QLabel* watching_;
  QLabel* account_;
  QPushButton* share_;
  QPushButton* stop_;
  QPushButton* network_;
  QPushButton* quality_;
  QPushButton* allowlist_;
  QSystemTrayIcon* tray_ = nullptr;
  QTimer* timer_ = nullptr;
  bool tray_notice_shown_ = false;
  bool expiry_notice_shown_ = false;
  // Why the last share stopped by itself; empty once another starts or the
  // user stops it.
  QString stop_reason_;
  // "Give it longer" was pressed while the share already ran longer than it
  // gives; said beside the time left until that is no longer so.
  bool runs_longer_already_ = false;
  // "Share something..." was pressed while the desktop's chooser was open;
  // the status then says it is still open.
  bool chooser_still_open_ = false;
  int banner_countdown_ = 0;
  daemon::UntrustedUrls last_untrusted_urls_ = daemon::UntrustedUrls::Undetermined;
  std::unique_ptr<AdmissionQueue> admissions_;
  ScreenCastStarter* screen_cast_starter_;
};

}  // namespace lomund::ui
