// The main window sharing a real window of the helper program on the run's
// Xvfb, through the picker as a user does; and, inside the test namespace,
// another lomund-ui watching that share and being let in.

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lomund/clock.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/app_launcher.h"
#include "lomund/test/background_process.h"
#include "lomund/test/ffmpeg.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/signal_harness.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/vrchat_tools.h"
#include "lomund/test/wait.h"
#include "lomund/ui/daemon_host.h"
#include "lomund/ui/main_window.h"
#include "lomund/ui/picker_dialog.h"
#include "plain_text.h"
#include "offscreen_app.h"

namespace lomund::ui {
namespace {

using namespace std::chrono_literals;

// The title a window may carry: neither an argument marker nor markup may
// be read as such.
constexpr char kTitle[] = "%1 <b>x</b>";
// The helper window's colour, R G B.
constexpr int kColour[] = {0x20, 0x80, 0xc0};
// The user id the second viewer claims.
constexpr char kSecondId[] = "usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60";

// What the window shows: every label, button and the link field, in order.
std::vector<std::string> Look(const QWidget& window) {
  std::vector<std::string> look;
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    look.push_back("label " + label->text().toStdString() + (label->isVisibleTo(&window) ? "" : " (hidden)"));
  }
  for (const QPushButton* button : window.findChildren<QPushButton*>()) {
    look.push_back("button " + button->text().toStdString() + (button->isEnabled() ? "" : " (disabled)"));
  }
  const auto* link = window.findChild<QLineEdit*>();
  look.push_back("link " + link->text().toStdString() + " / " + link->placeholderText().toStdString());
  return look;
}

QPushButton* Button(const QWidget& parent, const QString& text) {
  for (QPushButton* button : parent.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// Presses "Share something..." (or `button`) and, in the picker that opens,
// chooses the window `xid` and presses Share.
void ShareThroughThePicker(MainWindow& window, std::uint32_t xid, const QString& button = "Share something...") {
  bool picked = false;
  std::function<void()> pick = [&] {
    auto* picker = qobject_cast<PickerDialog*>(QApplication::activeModalWidget());
    if (picker == nullptr) return QTimer::singleShot(20, pick);
    auto* list = picker->findChild<QListWidget*>();
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      const bool helper = !item->data(kIsMonitorRole).toBool() && item->data(kHandleRole).toULongLong() == xid;
      if (helper) list->setCurrentItem(item);
    }
    picked = list->currentItem() != nullptr;
    if (!picked) return picker->reject();
    Button(*picker, "Share")->click();
  };
  QTimer::singleShot(0, pick);
  Button(window, button)->click();
  ASSERT_TRUE(picked) << "the helper window is not in the picker";
}

// The status label: the one that tells whether something is shared.
const QLabel* Status(const QWidget& window) {
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    const QString text = label->text();
    if (text.startsWith("Sharing ") || text.startsWith("Not sharing.") || text.startsWith("Lomund stopped sharing:")) {
      return label;
    }
  }
  return nullptr;
}

// One 16x9 RGB picture: the mean of each channel.
struct Colour {
  int r = -1, g = -1, b = -1;
};

// The last of `frames` frames a player gets from `url`, boiled down to its
// mean colour; r = -1 when none came.
Colour FrameColour(const std::string& url, int frames) {
  const test::ProcessResult got =
      test::RunFfmpeg({"-rtsp_transport", "tcp", "-i", url, "-frames:v", std::to_string(frames), "-an", "-vf",
                       "scale=16:9", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                      60s);
  constexpr std::size_t kFrameBytes = 16 * 9 * 3;
  if (got.out.size() < kFrameBytes) return {};
  const std::string last = got.out.substr(got.out.size() / kFrameBytes * kFrameBytes - kFrameBytes, kFrameBytes);
  long sum[3] = {0, 0, 0};
  for (std::size_t i = 0; i < last.size(); ++i) sum[i % 3] += static_cast<unsigned char>(last[i]);
  const long pixels = 16 * 9;
  return {static_cast<int>(sum[0] / pixels), static_cast<int>(sum[1] / pixels), static_cast<int>(sum[2] / pixels)};
}

bool IsTheHelpersColour(const Colour& c) {
  return std::abs(c.r - kColour[0]) < 24 && std::abs(c.g - kColour[1]) < 24 && std::abs(c.b - kColour[2]) < 24;
}

// The holding card is a dark picture with a little light text and dots.
bool IsTheHoldingCard(const Colour& c) { return c.r >= 0 && c.r < 80 && c.g < 80 && c.b < 80; }

// Runs `work` on the GUI thread, which may be inside a box's loop, and waits.
void OnGui(const std::function<void()>& work) { QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection); }

// The admission boxes on screen now.
std::vector<QMessageBox*> AdmissionBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && box->windowTitle() == "Let them watch?") boxes.push_back(box);
  }
  return boxes;
}

void Press(QMessageBox& box, const QString& text) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == text) return button->click();
  }
  ADD_FAILURE() << "no button " << text.toStdString();
}

// Waits for exactly one admission box whose informative text holds `text`;
// then runs `answer` on it, on the GUI thread. False when none came.
bool AnswerTheBox(const QString& text, const std::function<void(QMessageBox&)>& answer) {
  return test::WaitUntil(
      [&] {
        bool answered = false;
        OnGui([&] {
          const auto boxes = AdmissionBoxes();
          EXPECT_LE(boxes.size(), 1u) << "more than one admission box at once";
          if (boxes.size() != 1 || !boxes.front()->informativeText().contains(text)) return;
          answer(*boxes.front());
          answered = true;
        });
        if (!answered) std::this_thread::sleep_for(50ms);
        return answered;
      },
      60s);
}

// An application on the run's Xvfb (real capture needs the display) with a
// settings store, a VRChat prefix and a pipe of its own, and a helper window
// with the awkward title that plays a tone.
class MainWindowShareTest : public testing::Test {
 protected:
  MainWindowShareTest() {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: libdbus would otherwise try to start one for the display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("LOMUND_VRCHAT_PREFIX", tools_.prefix().c_str(), 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    settings_ = std::make_unique<test::SettingsSandbox>();
    config_.rtspPort = 0;
    config_.pipeName = (pipes_ / "resolve").string();
    config_.signalUrl = "";
    config_.installStub = false;
  }

  // As main does: the host stops before the window goes, so that nothing is
  // queued to a window that is gone.
  ~MainWindowShareTest() override {
    if (host_ != nullptr) host_->Stop();
  }

  // A notification area for the window's tray icon.
  void StartTray() { tray_.emplace(test::HelperProcess::Helper({"--tray", "--size", "120x22", "--at", "1700,1040"})); }

  // A signal server for the share; only inside the test namespace.
  void StartSignalServer() {
    signal_ = std::make_unique<signal_server::Server>(signal_server::ServerOptions{});
    config_.signalUrl = signal_->SignalUrl();
  }

  // Starts the host from `config_` and shows its window.
  void OpenWindow() {
    host_ = std::make_unique<DaemonHost>(config_);
    host_->Start();
    window_ = std::make_unique<MainWindow>(host_.get());
    window_->show();
  }

  // Shares the helper window through the picker.
  void ShareTheHelper() { ShareThroughThePicker(*window_, helper_.window()); }

  MainWindow& window() { return *window_; }
  session::Sharing& sharing() { return host_->sharing(); }

  // The RTSP address of the running share, as the resolve pipe gives it.
  std::string ShareUrl() const {
    return test::PlayableRtspUrl(test::AskResolve(config_.pipeName, link_));
  }

  int argc_ = 1;
  char program_[10] = "lomund-ui";
  char* argv_[2] = {program_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<test::SettingsSandbox> settings_;
  test::VRChatTools tools_;
  test::TempDir pipes_;
  DaemonHostConfig config_;
  test::HelperProcess helper_ = test::HelperProcess::Helper(
      {"--title", kTitle, "--color", "2080c0", "--size", "640x360", "--at", "1000,600", "--tone", "440"});
  std::string link_;
  std::optional<test::HelperProcess> tray_;
  std::unique_ptr<signal_server::Server> signal_;
  std::unique_ptr<DaemonHost> host_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowShareTest, SharesAWindowAsItIsCalledAndStopsBackToIdle) {
  OpenWindow();
  const std::vector<std::string> idle = Look(window());

  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());
  const QLabel* status = Status(window());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QString("Sharing %1. 0 watching, - going out.").arg(kTitle));
  EXPECT_EQ(status->textFormat(), Qt::PlainText);
  link_ = sharing().Link();
  EXPECT_EQ(window().findChild<QLineEdit*>()->text().toStdString(), link_);
  QApplication::processEvents();  // the layout catches up with the new texts
  test::SaveScreenshot(window(), "main_window_sharing", true);

  const std::string url = ShareUrl();
  ASSERT_FALSE(url.empty());
  test::ProcessResult probe;
  // 503 until the first picture is encoded.
  for (int attempt = 0; attempt < 20; ++attempt) {
    probe = test::RunFfprobe({"-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                              "stream=codec_name,width,height", "-of", "compact=p=0", url},
                             30s);
    if (probe.exit_code == 0) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(probe.out.find("codec_name=h264|width=1280|height=720"), std::string::npos) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out << probe.err;

  Button(window(), "Stop sharing")->click();
  EXPECT_FALSE(sharing().IsActive());
  EXPECT_EQ(Look(window()), idle);
}

// The sound label: the one that tells where the share's sound comes from.
const QLabel* SoundLabel(const QWidget& window) {
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (label->text().startsWith("Sound: ") || label->text().startsWith("No sound")) return label;
  }
  return nullptr;
}

// Runs the event loop until `done`, for at most 30 s.
bool ProcessEventsUntil(const std::function<bool()>& done) {
  return test::WaitUntil(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        return done();
      },
      30s);
}

// The shown top-level widget other than `window` (a tray balloon) with a
// label that reads `text`; null when there is none.
QWidget* Balloon(const QWidget& window, const QString& text) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget == &window || !widget->isVisible()) continue;
    for (const QLabel* label : widget->findChildren<QLabel*>()) {
      if (label->text() == text) return widget;
    }
  }
  return nullptr;
}

// Runs the event loop until a balloon with a label that reads `text` shows.
bool ShowsBalloon(const QWidget& window, const QString& text) {
  return ProcessEventsUntil([&] { return Balloon(window, text) != nullptr; });
}

// With a notification area: a share whose window closes stops, and the user
// is told so; closing the window afterwards no longer claims a share runs.
TEST_F(MainWindowShareTest, AShareWhoseWindowClosedSaysItStopped) {
  StartTray();
  OpenWindow();
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());

  helper_.Stop();
  EXPECT_TRUE(ShowsBalloon(window(), "What you were sharing has closed. Nothing is going out now."));
  EXPECT_FALSE(sharing().IsActive());
  // The window keeps saying why, after the balloon has gone.
  for (int refresh = 0; refresh < 3; ++refresh) QMetaObject::invokeMethod(&window(), "Refresh");
  EXPECT_TRUE(Status(window())->text().startsWith(
      "Lomund stopped sharing: what you were sharing has closed.\nNot sharing. "))
      << Status(window())->text().toStdString();

  window().close();
  EXPECT_FALSE(window().isVisible());
  EXPECT_TRUE(ShowsBalloon(window(), "Quit from the tray icon to stop it."));
}

// The sound line tells whether the shared application's sound is heard: an
// application that plays nothing, then the helper playing its tone.
TEST_F(MainWindowShareTest, TheSoundLineSaysWhenTheApplicationIsNotHeard) {
  test::HelperProcess quiet = test::HelperProcess::Helper({"--title", "quiet", "--size", "320x180", "--at", "40,600"});
  OpenWindow();
  ShareThroughThePicker(window(), quiet.window());
  ASSERT_TRUE(sharing().IsActive());
  const QString nothing_heard = "Sound: just this application, but Lomund hears nothing from it right now.";
  EXPECT_TRUE(ProcessEventsUntil([&] { return SoundLabel(window()) && SoundLabel(window())->text() == nothing_heard; }))
      << (SoundLabel(window()) ? SoundLabel(window())->text().toStdString() : "no sound line");

  ShareThroughThePicker(window(), helper_.window(), "Share something else...");
  const QString heard = "Sound: just this application.";
  EXPECT_TRUE(ProcessEventsUntil([&] { return SoundLabel(window()) && SoundLabel(window())->text() == heard; }))
      << (SoundLabel(window()) ? SoundLabel(window())->text().toStdString() : "no sound line");
}

// The label that says how long the share has left.
const QLabel* TimeLeft(const QWidget& window) {
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (label->text().startsWith("Stops by itself in ")) return label;
  }
  return nullptr;
}

// Presses `button` and answers the question box it opens with `answer`;
// returns the box's text.
QString AnswerQuestion(QPushButton* button, QMessageBox::StandardButton answer) {
  QString text;
  std::function<void()> press = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return QTimer::singleShot(20, press);
    text = box->text();
    box->button(answer)->click();
  };
  QTimer::singleShot(0, press);
  button->click();
  return text;
}

// "Give it longer" gives two hours from now and never shortens: with more
// left the window says the share already runs longer, else it shows the new
// end. The share's lifetime runs on a clock the test moves.
TEST_F(MainWindowShareTest, GiveItLongerShowsTheNewEndOrSaysItRunsLongerAlready) {
  auto clock = std::make_shared<ManualClock>(SteadyClock::now());
  config_.lifetimeClock = clock;
  OpenWindow();
  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());
  ASSERT_NE(TimeLeft(window()), nullptr);
  EXPECT_EQ(TimeLeft(window())->text().toStdString(), "Stops by itself in 6h 00m.");
  Button(window(), "Give it longer")->click();
  EXPECT_EQ(TimeLeft(window())->text().toStdString(),
            "Stops by itself in 6h 00m. That's already longer than the 2 hours Give it longer gives, so it stays.");
  QMetaObject::invokeMethod(&window(), "Refresh");
  EXPECT_TRUE(TimeLeft(window())->text().endsWith("so it stays.")) << "said until it is no longer so";

  clock->Advance(4h + 30min);
  QMetaObject::invokeMethod(&window(), "Refresh");
  EXPECT_EQ(TimeLeft(window())->text().toStdString(), "Stops by itself in 1h 30m.");
  Button(window(), "Give it longer")->click();
  EXPECT_EQ(TimeLeft(window())->text().toStdString(), "Stops by itself in 2h 00m.");
}

TEST_F(MainWindowShareTest, NewLinkAsksFirstAndSaysTheWindowKeepsGoingOut) {
  OpenWindow();
  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());
  const QString first_link = window().findChild<QLineEdit*>()->text();
  const QString question = "The current link stops working straight away.\n\nYour window keeps going out.";
  EXPECT_EQ(AnswerQuestion(Button(window(), "New link"), QMessageBox::No), question);
  EXPECT_EQ(window().findChild<QLineEdit*>()->text(), first_link);
  EXPECT_EQ(AnswerQuestion(Button(window(), "New link"), QMessageBox::Yes), question);
  const QString second_link = window().findChild<QLineEdit*>()->text();
  EXPECT_NE(second_link, first_link);
  EXPECT_EQ(second_link.toStdString(), sharing().Link());
  EXPECT_TRUE(sharing().IsActive());
}

// The share's lifetime runs on a clock the test moves: six hours pass in an
// instant. The share stops at its limit with one balloon, and the next share
// can bring another.
TEST_F(MainWindowShareTest, AShareThatHitsItsTimeLimitStopsWithOneBalloon) {
  StartTray();
  // The holding clip and both shares make an encoder; without hardware each
  // falls back to software, which the log says once.
  test::LogCapture log(LogLevel::Warn);
  auto clock = std::make_shared<ManualClock>(SteadyClock::now());
  config_.lifetimeClock = clock;
  OpenWindow();
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  const std::vector<std::string> idle = Look(window());
  // After the limit the window keeps the reason above the idle text.
  std::vector<std::string> stopped = idle;
  for (std::string& line : stopped) {
    if (line.starts_with("label Not sharing.")) {
      line = "label Lomund stopped sharing: your share hit its time limit.\n" + line.substr(6);
    }
  }
  const QString title = "Lomund stopped sharing";
  const QString text = "Your share hit its time limit. Nothing is going out now.";

  for (int share = 0; share < 2; ++share) {
    SCOPED_TRACE(share == 0 ? "first share" : "next share");
    ShareTheHelper();
    ASSERT_TRUE(sharing().IsActive());
    ASSERT_NE(TimeLeft(window()), nullptr);
    EXPECT_EQ(TimeLeft(window())->text().toStdString(), "Stops by itself in 6h 00m.");
    clock->Advance(5h + 59min);
    EXPECT_TRUE(ProcessEventsUntil([&] {
      const QLabel* label = TimeLeft(window());
      return label != nullptr && label->text() == "Stops by itself in 1m 0s.";
    }));
    EXPECT_TRUE(sharing().IsActive());
    EXPECT_EQ(Balloon(window(), text), nullptr) << "a balloon before the limit";

    clock->Advance(1min);
    ASSERT_TRUE(ShowsBalloon(window(), text));
    EXPECT_NE(Balloon(window(), title), nullptr);
    EXPECT_FALSE(sharing().IsActive());
    EXPECT_TRUE(sharing().HasExpired());
    EXPECT_EQ(Look(window()), stopped);

    // Later refreshes say nothing more.
    Balloon(window(), text)->hide();
    for (int refresh = 0; refresh < 3; ++refresh) QMetaObject::invokeMethod(&window(), "Refresh");
    QApplication::processEvents();
    EXPECT_EQ(Balloon(window(), text), nullptr) << "the balloon came again";
  }
  EXPECT_LE(log.Count("no usable hardware H.264 encoder; falling back to software."), 1);
}

// A viewer on the list is let in and gets a row; selecting it and pressing
// "Remove this viewer" drops it.
TEST_F(MainWindowShareTest, RemoveThisViewerDropsTheSelectedViewer) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  StartSignalServer();
  config_.allowlist = {kSecondId};
  OpenWindow();
  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());

  // A join before the share is registered finds nothing to join.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !sharing().AwaitsSignalServer(); }));
  test::RawSignalSocket viewer;
  ASSERT_TRUE(viewer.Open(signal_->SignalUrl()));
  viewer.Send({{"type", "join"}, {"token", sharing().Token()}, {"identity", kSecondId}, {"displayName", "Bea"}});
  ASSERT_TRUE(viewer.NextOfType("joined", 10s));
  auto* table = window().findChild<QTableWidget*>();
  ASSERT_TRUE(ProcessEventsUntil([&] { return table->rowCount() == 1; }));
  EXPECT_EQ(table->item(0, 0)->text(), "Bea");
  EXPECT_EQ(table->item(0, 0)->toolTip(),
            PlainToolTip(QString("Says they're %1 in VRChat. Lomund can't check that.\nConnection id: %2\nOn your "
                                 "list, so let in automatically.")
                             .arg(kSecondId, table->item(0, 0)->data(Qt::UserRole).toString())));
  QPushButton* remove = Button(window(), "Remove this viewer");
  EXPECT_FALSE(remove->isEnabled());
  table->selectRow(0);
  EXPECT_TRUE(remove->isEnabled());
  remove->click();
  EXPECT_EQ(table->rowCount(), 0);
  EXPECT_FALSE(remove->isEnabled());
  EXPECT_TRUE(sharing().Viewers().empty());
  EXPECT_TRUE(sharing().IsActive());
}

// While the signal server has not registered the share, the status says the
// link does not work yet; once registered, it reads as usual.
TEST_F(MainWindowShareTest, StatusSaysWhileTheSignalServerHasNotRegisteredTheShare) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  StartSignalServer();
  OpenWindow();
  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());
  const QString registered = QString("Sharing %1. 0 watching, - going out.").arg(kTitle);
  const QString waiting =
      QString("Sharing %1. Waiting for the signal server, so the link doesn't work yet. 0 watching, - going out.")
          .arg(kTitle);
  const auto status_becomes = [&](const QString& text) {
    return ProcessEventsUntil([&] { return Status(window())->text() == text; });
  };
  EXPECT_TRUE(status_becomes(registered)) << Status(window())->text().toStdString();
  // The server is reached again but does not register the share.
  signal_->WithholdRegistration(true);
  signal_->DropAll();
  EXPECT_TRUE(status_becomes(waiting)) << Status(window())->text().toStdString();
}

// While the signal server cannot be reached the status says why, and follows
// the reason as it changes: a closed port, then a server whose certificate
// is not trusted, then the same server once its certificate is trusted.
TEST_F(MainWindowShareTest, StatusSaysWhyTheSignalServerCannotBeReached) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  test::TempDir dir;
  const auto certificates = test::MakeTestCertificates(dir.path());
  const std::uint16_t port = test::FreePort("127.0.0.1");
  config_.signalUrl = "wss://localhost:" + std::to_string(port) + "/signal";
  OpenWindow();
  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());
  const auto status_becomes = [&](const QString& text) {
    return ProcessEventsUntil([&] { return Status(window())->text() == text; });
  };
  const auto unreachable = [](const char* reason) {
    return QString("Sharing %1. Can't reach the signal server (%2), so the link doesn't work yet. 0 watching, - "
                   "going out.")
        .arg(kTitle, reason);
  };
  EXPECT_TRUE(status_becomes(unreachable("refused"))) << Status(window())->text().toStdString();

  signal_server::ServerOptions options;
  options.port = port;
  options.tlsCert = certificates.serverCert.string();
  options.tlsKey = certificates.serverKey.string();
  signal_ = std::make_unique<signal_server::Server>(options);
  EXPECT_TRUE(status_becomes(unreachable("certificate not trusted"))) << Status(window())->text().toStdString();

  test::ScopedEnv trusted("SSL_CERT_FILE", certificates.caCert.string());
  EXPECT_TRUE(status_becomes(QString("Sharing %1. 0 watching, - going out.").arg(kTitle)))
      << Status(window())->text().toStdString();
}

// The sharer is this process; the viewer is another lomund-ui with its own
// folders, asked through its resolve pipe as the stub would. A second viewer
// joins with a raw signal connection while the first box is open.
TEST_F(MainWindowShareTest, AViewerSeesTheCardUntilLetInAndBoxesComeOneAtATime) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  StartSignalServer();
  OpenWindow();
  // As main does: the prompt is queued to the GUI thread.
  host_->OnViewerPending([prompter = &window()](std::string peer, transport::PeerIdentity identity) {
    QMetaObject::invokeMethod(
        prompter,
        [prompter, peer = QString::fromStdString(peer), user_id = QString::fromStdString(identity.userId),
         name = QString::fromStdString(identity.displayName)] { prompter->AskAdmission(peer, user_id, name); },
        Qt::QueuedConnection);
  });
  ShareTheHelper();
  ASSERT_TRUE(sharing().IsActive());
  link_ = sharing().Link();
  const std::string token = sharing().Token();

  test::AppOptions options;
  options.signal_url = signal_->SignalUrl();
  options.env = {{"LOMUND_LOG", "info"}};
  test::AppLauncher viewer(options);
  viewer.Start();
  test::TempDir player_output;

  std::atomic<bool> done{false};
  auto script = [&] {
    ASSERT_TRUE(viewer.WaitUntilServing(90s));
    // A watch made before the holding clip is built has no card.
    ASSERT_TRUE(viewer.WaitForLog("card frames=", 180s)) << test::ReadFile(viewer.LogFile());
    const std::string url = test::PlayableRtspUrl(viewer.Resolve(link_));
    ASSERT_FALSE(url.empty());
    // A player stays on, as VRChat's does: a watch nobody plays ends after a
    // few seconds.
    test::BackgroundProcess player({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
                                    "-f", "null", "-"},
                                   player_output / "player.log");
    ASSERT_TRUE(test::WaitUntil([&] {
      bool asked = false;
      OnGui([&] { asked = !AdmissionBoxes().empty(); });
      return asked;
    }, 60s)) << "the viewer was never asked about";

    const Colour waiting = FrameColour(url, 1);
    std::printf("waiting: mean colour %d,%d,%d\n", waiting.r, waiting.g, waiting.b);
    EXPECT_TRUE(IsTheHoldingCard(waiting));

    test::RawSignalSocket second;
    ASSERT_TRUE(second.Open(signal_->SignalUrl()));
    second.Send({{"type", "join"}, {"token", token}, {"identity", kSecondId}, {"displayName", "Second <i>viewer</i>"}});
    ASSERT_TRUE(second.NextOfType("joined", 10s));
    std::string pending;
    ASSERT_TRUE(test::WaitUntil([&] {
      OnGui([&] {
        pending.clear();
        for (const session::PendingViewer& entry : sharing().PendingViewers()) {
          pending += entry.peer + "=" + entry.user_id + " ";
        }
      });
      return pending.find(kSecondId) != std::string::npos;
    }, 20s)) << "pending: " << pending;
    // Time for the second prompt to reach the window: it must wait its turn.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(AnswerTheBox("Lomund only knows them as", [](QMessageBox& box) {
      test::SaveScreenshot(box, "admission_prompt_live");
      Press(box, "Let them watch");
    }));

    // Then each box as it comes: the second viewer is turned away, the
    // watching lomund-ui let in (again, should its watch have joined anew).
    bool turned_away = false;
    Colour watching;
    EXPECT_TRUE(test::WaitUntil([&] {
      OnGui([&] {
        const auto boxes = AdmissionBoxes();
        EXPECT_LE(boxes.size(), 1u) << "more than one admission box at once";
        if (boxes.empty()) return;
        const bool second_viewer = boxes.front()->informativeText().contains("Says they're Second <i>viewer</i>");
        turned_away |= second_viewer;
        Press(*boxes.front(), second_viewer ? "No" : "Let them watch");
      });
      watching = FrameColour(url, 45);
      return turned_away && IsTheHelpersColour(watching);
    }, 120s));
    std::printf("let in: mean colour %d,%d,%d\n", watching.r, watching.g, watching.b);
    const auto refused = second.NextOfType("error", 20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["reason"], "denied");
  };

  // The script waits and plays on its own thread; this one serves the
  // window. Once it is done, whatever box is still open is turned away.
  QEventLoop loop;
  QTimer finish;
  QObject::connect(&finish, &QTimer::timeout, [&] {
    if (!done) return;
    const auto boxes = AdmissionBoxes();
    for (QMessageBox* box : boxes) box->reject();
    if (boxes.empty()) loop.quit();
  });
  finish.start(50);
  std::thread worker([&] {
    script();
    done = true;
  });
  loop.exec();
  worker.join();
}

}  // namespace
}  // namespace lomund::ui
