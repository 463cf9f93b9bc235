/*
 * Checks the main window's labels, buttons, icon, banner and close behaviour against a DaemonHost
 * built from a small config, under the offscreen platform. The fixture points LOMUND_VRCHAT_PREFIX
 * at an empty temporary folder, turns off installing the stub, leaves the signal URL empty, sets
 * the RTSP port to 0 and places the pipe in that folder. Most tests stop the window's timer right
 * after building it, so the window refreshes only when RefreshOnce asks. Some tests point the
 * prefix at a VRChatTools folder or hold the port or pipe with a socket of their own, then read
 * what the window or the start failure says.
 */
#include "lomund/ui/main_window.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "lomund/log.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/vrchat_tools.h"
#include "lomund/utf.h"
#include "lomund/ui/daemon_host.h"
#include "plain_text.h"
#include "problem_text.h"
#include "offscreen_app.h"

namespace lomund::ui {
namespace {

// An idle host that was never started: no stub, no servers.
class MainWindowTest : public testing::Test {
 protected:
  // Members are built in declaration order, so the application exists and the temporary folder has
  // a path before this body runs; the body only fills in the environment and the config that each
  // test's DaemonHost copies from.
  MainWindowTest() {
    ::setenv("LOMUND_VRCHAT_PREFIX", prefix_.path().c_str(), 1);
    config_.installStub = false;
    config_.signalUrl = "";
    config_.rtspPort = 0;
    // The pipe lives inside the per-test folder, so separate runs never share a socket path unless
    // a test binds it on purpose.
    config_.pipeName = (prefix_ / "pipe").string();
  }

  // Matches the whole label text exactly; LabelStartingWith below is the prefix match that also
  // hands back the label.
  static bool HasLabel(const QWidget& window, const QString& text) {
    for (const QLabel* label : window.findChildren<QLabel*>()) {
      if (label->text() == text) return true;
    }
    return false;
  }

  test::OffscreenApp app_;
  test::TempDir prefix_;
  DaemonHostConfig config_;
};

const QLabel* LabelStartingWith(const QWidget& window, const QString& start);

// With the stub off and nothing started, the status names the resolver failure without a log path,
// because this test opens no log file.
TEST_F(MainWindowTest, IdleLook) {
  DaemonHost host(config_);
  MainWindow window(&host);
  // The first QTimer child is taken as the refresh timer; stopping it keeps refreshes under the
  // test's control, as RefreshOnce relies on.
  window.findChild<QTimer*>()->stop();
  EXPECT_EQ(window.windowTitle(), "Lomund");
  EXPECT_TRUE(HasLabel(window, "Not sharing. Lomund couldn't replace VRChat's resolver, so share links won't play. "
                               "Check the log."));
  EXPECT_TRUE(HasLabel(window, "Not watching anybody."));
  EXPECT_TRUE(HasLabel(window, "VRChat account: not detected. Start VRChat and sign in."));
  EXPECT_EQ(LabelStartingWith(window, "Lomund can't listen"), nullptr);
  EXPECT_EQ(window.findChild<QLineEdit*>()->text(), "");
  EXPECT_EQ(window.findChild<QLineEdit*>()->placeholderText(), "Start sharing to get a link");
  // Every action that needs a running share or a chosen viewer must be disabled while idle; the
  // button text is streamed so a failure names the button.
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    const QString text = button->text();
    if (text == "Stop sharing" || text == "Copy" || text == "New link" || text == "Give it longer" ||
        text == "Remove this viewer") {
      EXPECT_FALSE(button->isEnabled()) << text.toStdString();
    }
    if (text.startsWith("Share something")) {
      EXPECT_EQ(text, "Share something...");
    }
  }
  // Shown only after the checks, so the screenshot records the idle look.
  window.show();
  test::SaveScreenshot(window, "main_window_idle");
}

// Both icons must offer exactly these ten square sizes, in this order, so the same icon serves the
// title bar and the tray.
TEST_F(MainWindowTest, WindowAndTrayCarryTheProgramsOwnIconAtEverySize) {
  DaemonHost host(config_);
  MainWindow window(&host);
  window.findChild<QTimer*>()->stop();
  QList<QSize> sizes;
  for (const int size : {16, 20, 24, 32, 40, 48, 64, 96, 128, 256}) sizes.append(QSize(size, size));
  EXPECT_EQ(window.windowIcon().availableSizes(), sizes);
  const auto* tray = window.findChild<QSystemTrayIcon*>();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->icon().availableSizes(), sizes);
  // The drawing: blue all round, the white screen left of the middle.
  const QImage big = window.windowIcon().pixmap(QSize(256, 256)).toImage();
  // Sample points on the 256-pixel drawing: near the top middle must be mostly blue, and a point
  // left of centre must be pure white.
  EXPECT_GT(QColor(big.pixel(128, 20)).blue(), 150);
  EXPECT_LT(QColor(big.pixel(128, 20)).red(), 100);
  EXPECT_EQ(QColor(big.pixel(60, 100)), QColor(Qt::white));
  const std::filesystem::path folder = test::BuildPath("screenshots");
  std::filesystem::create_directories(folder);
  for (const int size : {16, 256}) {
    window.windowIcon().pixmap(QSize(size, size)).save(
        QString::fromStdString((folder / ("app_icon_" + std::to_string(size) + ".png")).string()));
  }
}

// Runs the window's refresh as its timer does.
void RefreshOnce(MainWindow& window) { ASSERT_TRUE(QMetaObject::invokeMethod(&window, "Refresh")); }

const QLabel* LabelStartingWith(const QWidget& window, const QString& start) {
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (label->text().startsWith(start)) return label;
  }
  return nullptr;
}

// VRChat's preference as Wine keeps it in the prefix's user.reg.
void WriteUntrustedUrls(const test::VRChatTools& vrchat, bool on) {
  // The value name and the header number are written as the reader expects to find them; only the
  // final dword digit changes, 1 for on and 0 for off.
  test::WriteFile(vrchat.prefix() / "user.reg",
                  std::string("WINE REGISTRY Version 2\n\n[Software\\\\VRChat\\\\VRChat] 1700000001\n"
                              "\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:0000000") +
                      (on ? "1" : "0") + "\n");
}

// The preference is read when the window is built, so the banner shows at once; the file is then
// switched on, and the banner must survive 20 refreshes and be gone after the 21st, which shows
// how often the window reads the file again.
TEST_F(MainWindowTest, BannerShowsWhileVRChatRefusesUntrustedUrlsAndGoesWithinTwentyOneRefreshes) {
  test::VRChatTools vrchat;
  ::setenv("LOMUND_VRCHAT_PREFIX", vrchat.prefix().c_str(), 1);
  WriteUntrustedUrls(vrchat, false);
  DaemonHost host(config_);
  MainWindow window(&host);
  window.findChild<QTimer*>()->stop();
  const QLabel* banner = LabelStartingWith(window, "VRChat has Allow Untrusted URLs switched off");
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisibleTo(&window));
  EXPECT_EQ(banner->text(),
            "VRChat has Allow Untrusted URLs switched off, so share links will load and then show nothing.\n\nTurn "
            "it on in Settings, then Comfort & Safety, then Allow Untrusted URLs. VRChat saves its settings when it "
            "exits, so this can take a moment to catch up.");
  // Plain text format keeps the ampersand and any markup from being read as rich text.
  EXPECT_EQ(banner->textFormat(), Qt::PlainText);
  WriteUntrustedUrls(vrchat, true);
  for (int refresh = 1; refresh <= 20; ++refresh) RefreshOnce(window);
  EXPECT_TRUE(banner->isVisibleTo(&window)) << "read again only at the 21st refresh";
  RefreshOnce(window);
  EXPECT_FALSE(banner->isVisibleTo(&window));
}

// The log line holds markup and an ampersand; the label must show them literally, and the tooltip
// names only the log's file name, not its folder.
TEST_F(MainWindowTest, AccountLabelNamesTheSignedInUserAndOnlyTheLogsFileName) {
  test::VRChatTools vrchat;
  ::setenv("LOMUND_VRCHAT_PREFIX", vrchat.prefix().c_str(), 1);
  const std::filesystem::path log = vrchat.tools().parent_path() / "output_log_2026-12-14_20-00-00.txt";
  test::WriteFile(log, "2026.12.14 20:00:00 Log        -  User Authenticated: <b>Ana</b> & co "
                       "(usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60)\r\n");
  DaemonHost host(config_);
  MainWindow window(&host);
  window.findChild<QTimer*>()->stop();
  const QLabel* account = LabelStartingWith(window, "VRChat account: ");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->text(), "VRChat account: <b>Ana</b> & co (usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60)");
  EXPECT_EQ(account->textFormat(), Qt::PlainText);
  EXPECT_EQ(account->toolTip(), PlainToolTip("Read from output_log_2026-12-14_20-00-00.txt.\n\nThis is who you show "
                                             "up as when you watch someone else's share."))
      << account->toolTip().toStdString();
}

// Once a log file is open, the resolver failure message ends with that file's full path instead of
// a bare "Check the log."
TEST_F(MainWindowTest, AskingToCheckTheLogSaysWhereItIs) {
  const auto path = prefix_ / "logs" / "lomund-ui.log";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(OpenLogFile(Utf8ToWide(path.string())));
  DaemonHost host(config_);
  MainWindow window(&host);
  window.findChild<QTimer*>()->stop();
  EXPECT_TRUE(HasLabel(window, QString::fromStdString("Not sharing. Lomund couldn't replace VRChat's resolver, so share "
                                                      "links won't play. Check the log: " +
                                                      path.string())));
}

// The RTSP port is taken: the start fails, and the box says which port and
// what to do; the exception keeps the technical line for the log.
TEST_F(MainWindowTest, AStartThatCannotBindTheRtspPortSaysWhatToDo) {
  // Binding loopback with port 0 lets the kernel pick a free port; getsockname reads it back and
  // listen keeps it taken, so the host's start must fail on exactly that port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  config_.rtspPort = ntohs(address.sin_port);
  DaemonHost host(config_);
  try {
    host.Start();
    // Reached only if Start returned normally, which would mean the taken port was accepted.
    ADD_FAILURE() << "started on a taken port";
  } catch (const std::exception& error) {
    const QString port = QString::number(config_.rtspPort);
    // StartFailureText turns the exception into the user's sentence, while what() keeps the
    // technical line ending in the address and the code in brackets.
    EXPECT_EQ(StartFailureText(error),
              "Port " + port + " is in use by another program. Start Lomund with --rtsp-port and another port.");
    EXPECT_THAT(error.what(), testing::EndsWith("rtsp: could not bind 127.0.0.1:" + port.toStdString() + " (98)"));
  }
  ::close(holder);
}

// Another program listens on the pipe: the window says so in its own words
// for as long as the program runs.
TEST_F(MainWindowTest, APipeThatCannotListenIsSaidInTheWindow) {
  // A listening Unix socket at the configured pipe path stands in for another program; the zeroed
  // address and the length minus one keep sun_path terminated.
  const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, config_.pipeName.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  DaemonHost host(config_);
  // Unlike a taken RTSP port, a taken pipe does not make Start throw; the trouble is reported only
  // through the window.
  host.Start();
  MainWindow window(&host);
  window.findChild<QTimer*>()->stop();
  const QLabel* said = LabelStartingWith(window, "Lomund can't listen on its pipe ");
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->text().toStdString(),
            "Lomund can't listen on its pipe " + config_.pipeName +
                ": another program, perhaps another Lomund, listens there. The Linux lomund-stub asks there and gets "
                "no answer. Start Lomund with --pipe and another pipe.");
  EXPECT_TRUE(said->isVisibleTo(&window));
  // The host is stopped before the holding socket closes, as the test's last steps.
  host.Stop();
  ::close(holder);
}

// The stub cannot go in because VRChat's folder is not where Lomund looked:
// the window says where it looked and that LOMUND_VRCHAT_PREFIX names the
// prefix.
TEST_F(MainWindowTest, AMissingVRChatFolderIsSaidWithWhereLomundLooked) {
  // HOME points at an empty folder and WINEPREFIX is removed, so neither a Steam library nor a
  // Wine prefix can be found except through LOMUND_VRCHAT_PREFIX; HOME is restored after the loop.
  test::TempDir home;
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home != nullptr ? saved_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("WINEPREFIX");
  // The stub install is switched on so Start actually looks for VRChat's Tools folder and can
  // fail.
  config_.installStub = true;
  struct Case {
    const char* name;
    std::optional<std::string> prefix;
    std::string text;
  } const cases[] = {
      {"a prefix without VRChat", prefix_.path().string(),
       "Not sharing. Lomund looked for VRChat's Tools folder in " + prefix_.path().string() +
           " (drive_c/users/<user>/AppData/LocalLow/VRChat/VRChat/Tools) and it isn't there, so share links won't "
           "play. Start VRChat once, or start Lomund with LOMUND_VRCHAT_PREFIX naming VRChat's Wine prefix."},
      {"no prefix at all", std::nullopt,
       "Not sharing. Lomund couldn't find VRChat: no Steam library holds its Wine prefix "
       "(steamapps/compatdata/438100/pfx) and WINEPREFIX is not set, so share links won't play. Start Lomund with "
       "LOMUND_VRCHAT_PREFIX naming VRChat's Wine prefix."},
  };
  // Each case sets or removes LOMUND_VRCHAT_PREFIX before building a fresh host, so the first case
  // names where it looked and the second says no prefix was found at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prefix) ::setenv("LOMUND_VRCHAT_PREFIX", c.prefix->c_str(), 1);
    else ::unsetenv("LOMUND_VRCHAT_PREFIX");
    DaemonHost host(config_);
    host.Start();
    EXPECT_FALSE(host.stub_active());
    MainWindow window(&host);
    window.findChild<QTimer*>()->stop();
    EXPECT_TRUE(HasLabel(window, QString::fromStdString(c.text)));
    host.Stop();
  }
  ::setenv("HOME", home_before.c_str(), 1);
}

// The offscreen platform has no system tray, so closing cannot hide to the tray: the close event
// is refused and the window only minimises.
TEST_F(MainWindowTest, CloseWithoutATrayMinimises) {
  DaemonHost host(config_);
  MainWindow window(&host);
  window.show();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  QCloseEvent close;
  QApplication::sendEvent(&window, &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isMinimized());
}

// A question reaching the window after its viewer stopped waiting (here no
// share runs at all, as after the share ended) is not put to the user.
TEST_F(MainWindowTest, NoQuestionForAViewerNoLongerWaiting) {
  // A 10 ms timer watches for any modal message box and rejects it, so a question put by mistake
  // ends instead of blocking AskAdmission, and sets asked, which the test expects to stay false.
  DaemonHost host(config_);
  MainWindow window(&host);
  window.findChild<QTimer*>()->stop();
  bool asked = false;
  auto* look = new QTimer(&window);
  QObject::connect(look, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      asked = true;
      box->reject();
    }
  });
  look->start(10);
  window.AskAdmission("gone-peer", "", "");
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace lomund::ui
