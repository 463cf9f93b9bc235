#include "lomund/ui/main_window.h"

#include <QCloseEvent>
#include <QSystemTrayIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>

#include "lomund/log.h"
#include "lomund/test/temp_dir.h"
#include "lomund/utf.h"
#include "lomund/ui/daemon_host.h"
#include "offscreen_app.h"

namespace lomund::ui {
namespace {

// An idle host that was never started: no stub, no servers.
class MainWindowTest : public testing::Test {
 protected:
  MainWindowTest() {
    ::setenv("LOMUND_VRCHAT_PREFIX", prefix_.path().c_str(), 1);
    config_.installStub = false;
    config_.signalUrl = "";
    config_.rtspPort = 0;
    config_.pipeName = (prefix_ / "pipe").string();
  }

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

TEST_F(MainWindowTest, IdleLook) {
  DaemonHost host(config_);
  MainWindow window(&host);
  window.findChild<QTimer*>()->stop();
  EXPECT_EQ(window.windowTitle(), "Lomund");
  EXPECT_TRUE(HasLabel(window, "Not sharing. Lomund couldn't replace VRChat's resolver, so share links won't play. "
                               "Check the log."));
  EXPECT_TRUE(HasLabel(window, "Not watching anybody."));
  EXPECT_TRUE(HasLabel(window, "VRChat account: not detected. Start VRChat and sign in."));
  EXPECT_EQ(window.findChild<QLineEdit*>()->text(), "");
  EXPECT_EQ(window.findChild<QLineEdit*>()->placeholderText(), "Start sharing to get a link");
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
  window.show();
  test::SaveScreenshot(window, "main_window_idle");
}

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

}  // namespace
}  // namespace lomund::ui
