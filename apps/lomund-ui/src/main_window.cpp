/*
 * Main window and tray icon over a DaemonHost. A 500 ms timer calls Refresh, which polls the host
 * and then rebuilds every label, button state and the viewers table from the sharing session, so
 * the other handlers just act and call Refresh. Dialogs for quality, network and the allowlist
 * save their result and push it into the host only when accepted. Admission requests go through an
 * AdmissionQueue whose answers come back to Answer, and desktop screen casts start through a
 * ScreenCastStarter whose callback later shares the chosen source. Closing only hides or
 * minimises; quitting goes through the tray menu.
 */
#include "lomund/ui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "allowlist_dialog.h"
#include "lomund/daemon/vrchat_identity_watcher.h"
#include "lomund/log.h"
#include "lomund/ui/allowlist.h"
#include "lomund/ui/daemon_host.h"
#include "lomund/ui/network_settings.h"
#include "lomund/ui/picker_dialog.h"
#include "lomund/ui/quality_settings.h"
#include "main_window_text.h"
#include "network_dialog.h"
#include "plain_text.h"
#include "problem_text.h"
#include "quality_dialog.h"

// The icon's resources live in this library's archive; Q_INIT_RESOURCE must be
// used outside any namespace.
static void InitIconResources() { Q_INIT_RESOURCE(lomund_icon); }

namespace lomund::ui {
namespace {

// What "Give it longer" gives: the share then ends this long from now.
constexpr std::chrono::minutes kExtension{120};

// QString::fromStdString reads the bytes as UTF-8.
QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Given to the admission queue as its test of whether a request's peer is still among the pending
// viewers; a plain scan by connection id.
bool IsWaiting(const session::Sharing& sharing, const QString& peer) {
  const std::string id = peer.toStdString();
  for (const session::PendingViewer& viewer : sharing.PendingViewers()) {
    if (viewer.peer == id) return true;
  }
  return false;
}

// Where the running share's sound comes from, and whether any comes.
QString SoundLine(const session::Sharing& sharing) {
  // The order decides which line shows: no device first, then a capture that heard nothing at all,
  // then whole-device sound, which never gets the silence warning, and only then silence from a
  // single application.
  if (!sharing.HasAudio()) return MainWindow::tr("No sound: couldn't open the audio device.");
  const session::AudioHeard heard = sharing.AudioHeardLately();
  if (heard == session::AudioHeard::Nothing) {
    return MainWindow::tr("No sound: the sound capture stopped. Share again to restart it.");
  }
  if (sharing.IsAudioWholeDevice()) {
    return MainWindow::tr("Sound: everything this computer plays, voice chat included.");
  }
  if (heard == session::AudioHeard::OnlySilence) {
    return MainWindow::tr("Sound: just this application, but Lomund hears nothing from it right now.");
  }
  return MainWindow::tr("Sound: just this application.");
}

// The program's own icon at each size it carries; a size that does not load
// is left out.
QIcon LoadAppIcon() {
  // Must run before any ":/" path is read, or the images come back null.
  InitIconResources();
  QIcon icon;
  for (const int size : {16, 20, 24, 32, 40, 48, 64, 96, 128, 256}) {
    // Each size is a separate file, e.g. ":/icons/lomund-32.png" for 32.
    const QImage image(QStringLiteral(":/icons/lomund-%1.png").arg(size));
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
  }
  return icon;
}

}  // namespace

// The admission queue's three callbacks capture this, so they read the host's current share label
// and pending viewers at call time, and answers go to Answer.
MainWindow::MainWindow(DaemonHost* host, QWidget* parent, ScreenCastStarter::StartFunction start_screen_cast)
    : QMainWindow(parent),
      host_(host),
      banner_(WrappedLabel(QString(), this)),
      status_(WrappedLabel(QString(), this)),
      sound_(WrappedLabel(QString(), this)),
      pipe_problem_(WrappedLabel(QString(), this)),
      link_(new QLineEdit(this)),
      copy_(new QPushButton(tr("Copy"), this)),
      new_link_(new QPushButton(tr("New link"), this)),
      time_left_(WrappedLabel(QString(), this)),
      extend_(new QPushButton(tr("Give it longer"), this)),
      viewers_(new QTableWidget(0, 4, this)),
      remove_(new QPushButton(tr("Remove this viewer"), this)),
      watching_(WrappedLabel(QString(), this)),
      account_(WrappedLabel(QString(), this)),
      share_(new QPushButton(tr("Share something..."), this)),
      stop_(new QPushButton(tr("Stop sharing"), this)),
      network_(new QPushButton(tr("Network..."), this)),
      quality_(new QPushButton(tr("Quality..."), this)),
      allowlist_(new QPushButton(tr("Who can watch..."), this)),
      admissions_(std::make_unique<AdmissionQueue>(
          this, [this] { return FromUtf8(host_->sharing().TargetLabel()); },
          [this](const AdmissionRequest& request, const AdmissionAnswer& answer) { Answer(request, answer); },
          [this](const QString& peer) { return IsWaiting(host_->sharing(), peer); })),
      screen_cast_starter_(new ScreenCastStarter(this, std::move(start_screen_cast))) {
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  SetPlainText(banner_);
  banner_->setStyleSheet(
      "QLabel { background: palette(highlight); color: palette(highlighted-text);         border-radius: 4px; "
      "padding: 8px; }");
  // Hidden until UpdateUntrustedUrlsBanner finds the VRChat setting off.
  banner_->hide();
  // Window titles and VRChat's log reach these labels: never read as HTML.
  SetPlainText(status_);
  SetPlainText(account_);
  layout->addWidget(banner_);
  layout->addWidget(status_);
  layout->addWidget(sound_);
  // Hidden until the host reports a non-zero pipe error.
  SetPlainText(pipe_problem_);
  pipe_problem_->hide();
  layout->addWidget(pipe_problem_);

  auto* link_box = new QGroupBox(tr("Share link"), central);
  auto* link_layout = new QVBoxLayout(link_box);
  auto* link_row = new QHBoxLayout;
  link_->setReadOnly(true);
  link_->setPlaceholderText(tr("Start sharing to get a link"));
  new_link_->setToolTip(tr("Gives you a new link. The old one stops working and anyone using it gets dropped."));
  link_row->addWidget(link_, 1);
  link_row->addWidget(copy_);
  link_row->addWidget(new_link_);
  link_layout->addLayout(link_row);
  QLabel* paste = WrappedLabel(QString(), link_box);
  paste->setText(
      tr("Paste this into a video player in VRChat. Anyone without Lomund gets a page explaining what it is."));
  link_layout->addWidget(paste);
  auto* time_row = new QHBoxLayout;
  time_row->addWidget(time_left_, 1);
  time_row->addWidget(extend_);
  link_layout->addLayout(time_row);
  layout->addWidget(link_box);

  auto* viewers_box = new QGroupBox(tr("Who is watching"), central);
  auto* viewers_layout = new QVBoxLayout(viewers_box);
  // Column 0 also keeps the connection id under Qt::UserRole; UpdateViewers and SelectedViewerId
  // find rows by it.
  viewers_->setHorizontalHeaderLabels({tr("Viewer"), tr("Watching for"), tr("Uplink"), tr("State")});
  viewers_->horizontalHeaderItem(2)->setToolTip(
      tr("Video sent to this viewer, averaged over a few seconds. Your actual usage is about 3% higher."));
  viewers_->horizontalHeader()->setStretchLastSection(true);
  viewers_->verticalHeader()->hide();
  // One whole row at a time, never edited, so Remove acts on exactly one viewer.
  viewers_->setSelectionBehavior(QAbstractItemView::SelectRows);
  viewers_->setSelectionMode(QAbstractItemView::SingleSelection);
  viewers_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  viewers_->setMinimumHeight(120);
  viewers_layout->addWidget(viewers_);
  auto* remove_row = new QHBoxLayout;
  // Enabled by ViewerSelectionChanged once a row is selected.
  remove_->setEnabled(false);
  remove_->setToolTip(tr("Drops them now. They can ask again. To stop the link itself working, use New link."));
  remove_row->addWidget(remove_);
  remove_row->addStretch();
  viewers_layout->addLayout(remove_row);
  layout->addWidget(viewers_box, 1);

  layout->addWidget(watching_);
  // Lets the user select and copy the account name and id.
  account_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(account_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(share_);
  buttons->addWidget(stop_);
  buttons->addStretch();
  quality_->setToolTip(tr("Size, frame rate and bitrate. Applies to the next share."));
  buttons->addWidget(quality_);
  buttons->addWidget(allowlist_);
  buttons->addWidget(network_);
  layout->addLayout(buttons);
  setCentralWidget(central);

  setWindowTitle(tr("Lomund"));
  setWindowIcon(LoadAppIcon());
  resize(660, 620);

  connect(share_, &QPushButton::clicked, this, &MainWindow::PickAndShare);
  connect(stop_, &QPushButton::clicked, this, &MainWindow::StopSharing);
  connect(copy_, &QPushButton::clicked, this, &MainWindow::CopyShareUrl);
  connect(network_, &QPushButton::clicked, this, &MainWindow::EditNetwork);
  connect(quality_, &QPushButton::clicked, this, &MainWindow::EditQuality);
  connect(allowlist_, &QPushButton::clicked, this, &MainWindow::EditAllowlist);
  connect(new_link_, &QPushButton::clicked, this, &MainWindow::NewLink);
  connect(extend_, &QPushButton::clicked, this, &MainWindow::ExtendShare);
  connect(remove_, &QPushButton::clicked, this, &MainWindow::RemoveViewer);
  connect(viewers_, &QTableWidget::itemSelectionChanged, this, &MainWindow::ViewerSelectionChanged);

  CreateTray();
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &MainWindow::Refresh);
  // At 500 ms the banner's countdown of 20 rechecks the VRChat setting every 21 ticks, about every
  // 10.5 seconds.
  timer_->start(500);
  // One call now, so the window opens with the current state instead of waiting for the first
  // tick.
  Refresh();
}

MainWindow::~MainWindow() = default;

void MainWindow::ShowInFront() {
  // showNormal brings the window back whether it was hidden to the tray or minimised.
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::CreateTray() {
  tray_ = new QSystemTrayIcon(LoadAppIcon(), this);
  tray_->setToolTip(tr("Lomund"));
  auto* menu = new QMenu(this);
  connect(menu->addAction(tr("Show")), &QAction::triggered, this, &MainWindow::ShowInFront);
  connect(menu->addAction(tr("Share something...")), &QAction::triggered, this, &MainWindow::PickAndShare);
  connect(menu->addAction(tr("Stop sharing")), &QAction::triggered, this, &MainWindow::StopSharing);
  menu->addSeparator();
  connect(menu->addAction(tr("Who can watch...")), &QAction::triggered, this, &MainWindow::EditAllowlist);
  connect(menu->addAction(tr("Quality...")), &QAction::triggered, this, &MainWindow::EditQuality);
  connect(menu->addAction(tr("Network...")), &QAction::triggered, this, &MainWindow::EditNetwork);
  menu->addSeparator();
  // Not quit(): Qt 6 first asks every window to close, and this one refuses
  // (it goes to the tray or minimises), which cancels the quit.
  connect(menu->addAction(tr("Quit Lomund")), &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A plain or double click opens the window; the context click is left to the menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) ShowInFront();
  });
  tray_->setVisible(true);
}

// The event is ignored on every path, so the window never really closes. The tray notice shows
// once per run, worded by whether a share is running.
void MainWindow::closeEvent(QCloseEvent* event) {
  // Without a notification area a hidden window could never come back.
  if (tray_ == nullptr || !tray_->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) {
    showMinimized();
    event->ignore();
    return;
  }
  hide();
  if (!tray_notice_shown_) {
    tray_notice_shown_ = true;
    tray_->showMessage(tr("Lomund is still running"),
                       host_->sharing().IsActive()
                           ? tr("Still sharing. Quit from the tray icon to stop.")
                           : tr("Quit from the tray icon to stop it."),
                       QSystemTrayIcon::Information, 4000);
  }
  event->ignore();
}

void MainWindow::AskAdmission(const QString& peer, const QString& user_id, const QString& display_name) {
  admissions_->Ask({peer, user_id, display_name});
}

// A denial goes straight to the session. An admission with "always" also adds the user to the
// saved allowlist, which is saved and pushed to the host only when Add reports a change.
void MainWindow::Answer(const AdmissionRequest& request, const AdmissionAnswer& answer) {
  session::Sharing& sharing = host_->sharing();
  if (!answer.admit) {
    sharing.Deny(request.peer.toStdString());
    Refresh();
    return;
  }
  sharing.Admit(request.peer.toStdString());
  if (answer.always) {
    Allowlist list = LoadAllowlist();
    if (list.Add(request.user_id.toStdString(), request.display_name.toStdString())) {
      SaveAllowlist(list);
      host_->SetAllowlist(list.Ids());
    }
  }
  Refresh();
}

// The one place the window is brought up to date. host_->Poll comes first so everything read below
// is fresh and so its "target gone" result, true once, is not missed.
void MainWindow::Refresh() {
  const bool target_gone = host_->Poll();
  UpdateUntrustedUrlsBanner();
  session::Sharing& sharing = host_->sharing();
  // Shown once per share: ShareOrSwitch clears the flag when a new share starts.
  if (sharing.HasExpired() && !expiry_notice_shown_) {
    expiry_notice_shown_ = true;
    stop_reason_ = tr("Lomund stopped sharing: your share hit its time limit.");
    tray_->showMessage(tr("Lomund stopped sharing"), tr("Your share hit its time limit. Nothing is going out now."),
                       QSystemTrayIcon::Information, 6000);
  }
  // Poll reports this only on the tick that stopped the share, so the message comes once.
  if (target_gone) {
    stop_reason_ = tr("Lomund stopped sharing: what you were sharing has closed.");
    tray_->showMessage(tr("Lomund stopped sharing"),
                       tr("What you were sharing has closed. Nothing is going out now."),
                       QSystemTrayIcon::Information, 6000);
  }
  const bool active = sharing.IsActive();
  share_->setText(active ? tr("Share something else...") : tr("Share something..."));
  stop_->setEnabled(active);
  copy_->setEnabled(active);
  new_link_->setEnabled(active);
  if (active) {
    // One substitution: a title such as "a %2 b" stays as it is.
    const QString label = FromUtf8(sharing.TargetLabel());
    const QString watching = QString::number(sharing.ViewerCount());
    const QString rate = FormatRate(sharing.TotalKbps());
    const QString unreachable = SignalFailureWords(sharing.SignalServerFailure());
    // A non-empty reason means the signal server is failing; otherwise the share is either still
    // waiting for it or fully up.
    if (!unreachable.isEmpty()) {
      status_->setText(tr("Sharing %1. Can't reach the signal server (%2), so the link doesn't work yet. %3 "
                          "watching, %4 going out.")
                           .arg(label, unreachable, watching, rate));
    } else {
      status_->setText((sharing.AwaitsSignalServer()
                            ? tr("Sharing %1. Waiting for the signal server, so the link doesn't work yet. %2 "
                                 "watching, %3 going out.")
                            : tr("Sharing %1. %2 watching, %3 going out."))
                           .arg(label, watching, rate));
    }
    link_->setText(FromUtf8(sharing.Link()));
    const std::int64_t seconds = sharing.SecondsLeft().count();
    // The flag set by ExtendShare holds only while more than 120 minutes remain. Pressed with 150
    // minutes left, it stays set and the text says the press changed nothing; 30 minutes later it
    // clears and the plain countdown returns.
    runs_longer_already_ = runs_longer_already_ && std::chrono::seconds(seconds) > kExtension;
    // Under one second left, no time is shown and the share cannot be extended.
    if (seconds < 1) {
      time_left_->clear();
      extend_->setEnabled(false);
    } else {
      time_left_->setText(runs_longer_already_
                              ? tr("Stops by itself in %1. That's already longer than the 2 hours Give it longer "
                                   "gives, so it stays.")
                                    .arg(FormatDuration(seconds))
                              : tr("Stops by itself in %1.").arg(FormatDuration(seconds)));
      extend_->setEnabled(true);
    }
    sound_->setText(SoundLine(sharing));
  } else {
    const std::wstring log_path = LogFilePath();
    const QString check_log =
        log_path.empty() ? tr("Check the log.") : tr("Check the log: %1").arg(QString::fromStdWString(log_path));
    // Idle text by priority: the stub working, then the missing VRChat folder found at stub
    // install, then a resolver failure that points at the log.
    const QString idle =
        host_->stub_active() ? tr("Not sharing. Links other people give you will still play.")
        : host_->missing_vrchat_folder()
            ? MissingVRChatFolderText(*host_->missing_vrchat_folder())
            : tr("Not sharing. Lomund couldn't replace VRChat's resolver, so share links won't play. %1").arg(check_log);
    // The reason the last share stopped stays above the idle text until a new share starts or the
    // user stops sharing.
    status_->setText(stop_reason_.isEmpty() ? idle : stop_reason_ + "\n" + idle);
    // Cleared so a new share does not inherit the previous one's flag.
    runs_longer_already_ = false;
    link_->clear();
    sound_->clear();
    time_left_->clear();
    extend_->setEnabled(false);
  }
  // The note is appended after the status text; chooser_still_open_ is set when Share is pressed
  // again while the chooser is up.
  if (screen_cast_starter_->pending()) {
    status_->setText(status_->text() + "\n" +
                     (chooser_still_open_
                          ? tr("Your desktop's window for choosing what to share is still open. Choose there, or "
                               "cancel it there to pick something else.")
                          : tr("Your desktop's window for choosing what to share is open.")));
  }
  const int pipe_error = host_->pipe_error();
  pipe_problem_->setVisible(pipe_error != 0);
  // A pipe error of 0 means the pipe is fine and the line stays hidden.
  if (pipe_error != 0) pipe_problem_->setText(PipeProblemText(host_->pipe_name(), pipe_error));
  UpdateViewers();
  // After the table update, so the queue sees the current pending viewers.
  admissions_->Recheck();

  const daemon::VRChatAccount account = host_->identity_watcher().Account();
  // An empty user id means the watcher has found no sign-in yet.
  if (!account.user_id.empty()) {
    account_->setText(tr("VRChat account: %1 (%2)").arg(FromUtf8(account.display_name), FromUtf8(account.user_id)));
    account_->setToolTip(PlainToolTip(
        tr("Read from %1.\n\nThis is who you show up as when you watch someone else's share.")
            .arg(QString::fromStdString(host_->identity_watcher().LogPath().filename().string()))));
  } else {
    account_->setText(tr("VRChat account: not detected. Start VRChat and sign in."));
    account_->setToolTip(tr("Read from VRChat's log, which has no sign-in in it yet. This updates on its own once "
                            "VRChat starts."));
  }
  const std::size_t watched = host_->viewing().Count();
  watching_->setText(watched > 0 ? tr("Watching %1 other share(s).").arg(watched) : tr("Not watching anybody."));
  tray_->setToolTip(active ? tr("Lomund - sharing %1").arg(FromUtf8(sharing.TargetLabel())) : tr("Lomund"));
}

// Checks the VRChat setting only when the countdown reaches zero; the other calls just count down.
// Only the Off value shows the banner, any other hides it.
void MainWindow::UpdateUntrustedUrlsBanner() {
  if (banner_countdown_ > 0) {
    --banner_countdown_;
    return;
  }
  banner_countdown_ = 20;
  last_untrusted_urls_ = daemon::AllowUntrustedUrls();
  if (last_untrusted_urls_ != daemon::UntrustedUrls::Off) {
    banner_->hide();
    return;
  }
  banner_->setText(tr("VRChat has Allow Untrusted URLs switched off, so share links will load and then show "
                      "nothing.\n\nTurn it on in %1. VRChat saves its settings when it exits, so this can take a "
                      "moment to catch up.")
                       .arg(FromUtf8(daemon::UntrustedUrlsSettingHint())));
  banner_->show();
}

// Rows are updated in place, matched by the connection id in column 0, so the selection survives
// refreshes. New viewers get a row of four items; rows whose id was not seen this round are
// removed from the bottom up, so removals do not shift rows still to be checked.
void MainWindow::UpdateViewers() {
  std::set<QString> seen;
  for (const session::ViewerInfo& viewer : host_->sharing().Viewers()) {
    const QString id = FromUtf8(viewer.peer);
    seen.insert(id);
    int row = 0;
    while (row < viewers_->rowCount() && !(viewers_->item(row, 0) != nullptr &&
                                           viewers_->item(row, 0)->data(Qt::UserRole).toString() == id)) {
      ++row;
    }
    if (row == viewers_->rowCount()) {
      viewers_->insertRow(row);
      for (int column = 0; column < 4; ++column) viewers_->setItem(row, column, new QTableWidgetItem);
      viewers_->item(row, 0)->setData(Qt::UserRole, id);
    }
    QTableWidgetItem* who = viewers_->item(row, 0);
    const QString user_id = FromUtf8(viewer.user_id);
    const QString name = FromUtf8(viewer.display_name);
    // The shown name falls back from display name to VRChat user id to the connection id.
    if (!name.isEmpty()) {
      who->setText(name);
      who->setToolTip(PlainToolTip(tr("Says they're %1 in VRChat. Lomund can't check that.\nConnection id: %2%3")
                                       .arg(user_id, id,
                                            viewer.allowlisted ? tr("\nOn your list, so let in automatically.")
                                                               : QString())));
    } else if (!user_id.isEmpty()) {
      who->setText(user_id);
      who->setToolTip(PlainToolTip(tr("A VRChat user id they gave. Lomund can't check it.\nConnection id: %1").arg(id)));
    } else {
      who->setText(id);
      who->setToolTip(tr("They didn't say who they are. This is the id the signal server gave them."));
    }
    viewers_->item(row, 1)->setText(FormatDuration(viewer.seconds_connected));
    viewers_->item(row, 2)->setText(FormatRate(viewer.kbps));
    viewers_->item(row, 3)->setText(PeerStateText(static_cast<std::uint32_t>(viewer.state)));
  }
  for (int row = viewers_->rowCount() - 1; row >= 0; --row) {
    const QTableWidgetItem* who = viewers_->item(row, 0);
    if (who == nullptr || !seen.contains(who->data(Qt::UserRole).toString())) viewers_->removeRow(row);
  }
  // A removed row may have carried the selection, so the Remove button is re-evaluated.
  ViewerSelectionChanged();
}

// The selected item can be in any column, so its row's column 0 is read for the id.
QString MainWindow::SelectedViewerId() const {
  const QList<QTableWidgetItem*> selected = viewers_->selectedItems();
  if (selected.isEmpty()) return {};
  const QTableWidgetItem* who = viewers_->item(selected.first()->row(), 0);
  return who != nullptr ? who->data(Qt::UserRole).toString() : QString();
}

void MainWindow::ViewerSelectionChanged() { remove_->setEnabled(!SelectedViewerId().isEmpty()); }

void MainWindow::PickAndShare() {
  // The desktop's chooser is up: a second request would only be refused,
  // so the window says where the choice is waiting.
  if (screen_cast_starter_->pending()) {
    chooser_still_open_ = true;
    return Refresh();
  }
  PickerDialog picker(this);
  if (picker.exec() != QDialog::Accepted) return;
  // A desktop screen cast takes precedence over an ordinary target when the picker returns one.
  if (picker.portal_chosen()) return ShareScreenCast(*picker.portal_chosen());
  if (picker.chosen()) ShareOrSwitch(*picker.chosen());
}

// The types are copied into the callback, which runs after this returns. A cancelled chooser
// reopens the picker on the next event-loop turn instead of inside the callback; a started cast is
// shared with the cursor shown.
void MainWindow::ShareScreenCast(const platform::portal::StartOptions& options) {
  const std::uint32_t types = options.types;
  chooser_still_open_ = false;
  screen_cast_starter_->Start(options, [this, types](const platform::portal::StartResult& result,
                                                     std::shared_ptr<platform::portal::ScreenCast> cast) {
    Refresh();
    switch (result.outcome) {
      case platform::portal::StartOutcome::Cancelled:
        // Back to the picker, as if nothing had been chosen yet.
        QTimer::singleShot(0, this, &MainWindow::PickAndShare);
        return;
      case platform::portal::StartOutcome::Failed:
        QMessageBox::warning(this, tr("Couldn't share that"),
                             tr("Your desktop didn't start the screen cast: %1").arg(FromUtf8(result.error)));
        return;
      case platform::portal::StartOutcome::Started: break;
    }
    session::ShareTarget target;
    target.target.kind = capture::CaptureTarget::Kind::PortalSource;
    target.target.screen_cast = std::move(cast);
    target.target.show_cursor = true;
    target.label = ScreenCastLabel(result.source, types).toStdString();
    // Nothing of a portal's source says which process plays its sound.
    target.whole_device_audio = true;
    ShareOrSwitch(target);
  });
  // Refreshes now so the chooser note appears while the desktop's window is up.
  Refresh();
}

// A running share is retargeted, so a failure leaves the old share going; only a fresh start
// resets the expiry notice and the stop reason.
void MainWindow::ShareOrSwitch(const session::ShareTarget& target) {
  session::Sharing& sharing = host_->sharing();
  const bool active = sharing.IsActive();
  try {
    if (active) {
      sharing.Retarget(target);
    } else {
      sharing.Start(target);
      expiry_notice_shown_ = false;
      stop_reason_.clear();
    }
  } catch (const std::exception& error) {
    if (active) {
      QMessageBox::warning(this, tr("Couldn't switch to that"),
                           tr("%1\n\nStill sharing what you were.").arg(QString::fromUtf8(error.what())));
    } else {
      QMessageBox::warning(this, tr("Couldn't share that"), tr("%1").arg(QString::fromUtf8(error.what())));
    }
  }
  Refresh();
}

void MainWindow::StopSharing() {
  // Stopped by the user, so no stop reason is kept.
  host_->sharing().Stop();
  stop_reason_.clear();
  Refresh();
}

void MainWindow::CopyShareUrl() {
  // The field is empty when nothing is shared, so nothing is copied then.
  if (!link_->text().isEmpty()) QGuiApplication::clipboard()->setText(link_->text(), QClipboard::Clipboard);
}

void MainWindow::EditQuality() {
  // The dialog is told whether a share is running; accepted settings are saved and passed to the
  // host.
  QualityDialog dialog(LoadQuality(), host_->sharing().IsActive(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  SaveQuality(dialog.settings());
  host_->SetQuality(dialog.settings());
  Refresh();
}

void MainWindow::EditNetwork() {
  NetworkDialog dialog(LoadNetworkSettings(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  SaveNetworkSettings(dialog.settings());
  // The policy goes to the host as 0.
  host_->SetIceServers(BuildIceServers(dialog.settings()), 0);
}

void MainWindow::EditAllowlist() {
  // The dialog edits a copy; the saved list and the host's ids change only on acceptance.
  AllowlistDialog dialog(LoadAllowlist(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  SaveAllowlist(dialog.allowlist());
  host_->SetAllowlist(dialog.allowlist().Ids());
}

void MainWindow::NewLink() {
  session::Sharing& sharing = host_->sharing();
  if (!sharing.IsActive()) return;
  // The count feeds the %n plural in the warning.
  const auto count = static_cast<int>(sharing.ViewerCount());
  const QString first = count > 0
                            ? tr("The current link stops working straight away, and the %n person(s) watching get "
                                 "dropped.",
                                 nullptr, count)
                            : tr("The current link stops working straight away.");
  const QString going_on =
      sharing.SharesWindow() ? tr("Your window keeps going out.") : tr("Your screen keeps going out.");
  const auto choice = QMessageBox::question(this, tr("Issue a new link?"), first + "\n\n" + going_on,
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (choice != QMessageBox::Yes) return;
  sharing.Revoke();
  Refresh();
}

void MainWindow::RemoveViewer() {
  // The connection id comes from column 0 of the selected row; empty when nothing is selected.
  const QString id = SelectedViewerId();
  if (id.isEmpty()) return;
  host_->sharing().Disconnect(id.toStdString());
  Refresh();
}

void MainWindow::ExtendShare() {
  session::Sharing& sharing = host_->sharing();
  // The extension counts from now and never shortens: with more left, the
  // press changes nothing, which the time left then says.
  runs_longer_already_ = sharing.SecondsLeft() > kExtension;
  sharing.Extend(kExtension);
  Refresh();
}

}  // namespace lomund::ui
