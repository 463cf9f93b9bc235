// The picker and the main window on the headless Wayland test desktop: the
// portal's "A screen…" entry beside the XWayland windows, a share through
// the real portal, "Share the same again" sending the kept token, a cancel in
// the desktop's chooser, and the desktop ending the cast.

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../ui/process_events_until.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/portal_cast.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wayland_desktop.h"
#include "lomund/ui/daemon_host.h"
#include "lomund/ui/main_window.h"
#include "lomund/ui/picker_dialog.h"
#include "lomund/ui/screen_cast_memory.h"
#include "offscreen_app.h"

namespace lomund::ui {
namespace {

using namespace std::chrono_literals;
namespace portal = platform::portal;

QListWidgetItem* PortalItem(const QListWidget& list, std::uint32_t types, bool restore) {
  for (int i = 0; i < list.count(); ++i) {
    QListWidgetItem* item = list.item(i);
    if (item->data(kPortalTypesRole).toUInt() == types && item->data(kRestoreRole).toBool() == restore) return item;
  }
  return nullptr;
}

QListWidgetItem* WindowItem(const QListWidget& list, std::uint32_t xid) {
  for (int i = 0; i < list.count(); ++i) {
    QListWidgetItem* item = list.item(i);
    if (item->data(kPortalTypesRole).toUInt() == 0 && !item->data(kIsMonitorRole).toBool() &&
        item->data(kHandleRole).toULongLong() == xid) {
      return item;
    }
  }
  return nullptr;
}

QPushButton* Button(const QWidget& parent, const QString& text) {
  for (QPushButton* button : parent.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

QString StatusText(const QWidget& window) {
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    const QString text = label->text();
    if (text.startsWith("Sharing ") || text.startsWith("Not sharing.") || text.startsWith("Lomund stopped sharing:")) {
      return text;
    }
  }
  return {};
}

class ScreenCastShareTest : public test::WaylandDesktopTest {
 protected:
  ScreenCastShareTest() {
    ::setenv("LOMUND_VRCHAT_PREFIX", prefix_.path().c_str(), 1);
    config_.installStub = false;
    config_.signalUrl = "";
    config_.rtspPort = 0;
    config_.pipeName = (prefix_ / "pipe").string();
    // Any box that comes up is noted and closed, so that a test waits on.
    box_watch_.callOnTimeout([this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        boxes_.push_back(box->text().toStdString());
        box->done(QMessageBox::Ok);
      }
    });
    box_watch_.start(20);
  }

  ~ScreenCastShareTest() override {
    if (host_ != nullptr) host_->Stop();
    window_.reset();
  }

  // The host and its window; every start of a screen cast goes through
  // `start` and is noted in `requests_`.
  void OpenWindow(ScreenCastStarter::StartFunction start = &portal::ScreenCast::Start) {
    host_ = std::make_unique<DaemonHost>(config_);
    host_->Start();
    window_ = std::make_unique<MainWindow>(
        host_.get(), nullptr,
        [this, start](portal::StartOptions options, portal::ScreenCast::StartedHandler on_started) {
          requests_.push_back(options);
          return start(std::move(options), std::move(on_started));
        });
  }

  // Presses "Share something..." and, in each picker that opens, runs the
  // next of `choices` on its list: it selects an entry (then Share is
  // pressed), or, when empty, cancels the picker. Counts the pickers.
  void Share(std::vector<std::function<QListWidgetItem*(QListWidget&)>> choices) {
    choices_ = std::move(choices);
    choice_at_ = 0;
    QTimer::singleShot(0, [this] { PickNext(); });
    Button(*window_, "Share something...")->click();
  }

  void PickNext() {
    auto* picker = qobject_cast<PickerDialog*>(QApplication::activeModalWidget());
    if (picker == nullptr) return QTimer::singleShot(20, [this] { PickNext(); });
    auto* list = picker->findChild<QListWidget*>();
    const std::size_t at = choice_at_++;
    ++pickers_;
    // An empty choice cancels the picker.
    if (!choices_[at]) return picker->reject();
    QListWidgetItem* chosen = nullptr;
    // The portal's entries come once it has answered.
    test::ProcessEventsUntil(60s, [&] { return (chosen = choices_[at](*list)) != nullptr; });
    if (chosen == nullptr) return picker->reject();
    list->setCurrentItem(chosen);
    hints_.push_back(picker->findChildren<QLabel*>().first()->text().toStdString());
    Button(*picker, "Share")->click();
    // A later picker of the same press: one opened again after a cancel.
    if (choice_at_ < choices_.size()) QTimer::singleShot(20, [this] { PickNext(); });
  }

  static QListWidgetItem* AScreen(QListWidget& list) { return PortalItem(list, portal::kMonitorSource, false); }
  static QListWidgetItem* TheSameAgain(QListWidget& list) { return PortalItem(list, portal::kMonitorSource, true); }

  bool WaitForStatus(const QString& start) {
    return test::ProcessEventsUntil(120s, [&] { return StatusText(*window_).startsWith(start); });
  }

  test::OffscreenApp app_;
  test::TempDir prefix_;
  DaemonHostConfig config_;
  std::unique_ptr<DaemonHost> host_;
  std::unique_ptr<MainWindow> window_;
  std::vector<portal::StartOptions> requests_;
  std::vector<std::function<QListWidgetItem*(QListWidget&)>> choices_;
  std::size_t choice_at_ = 0;
  std::size_t pickers_ = 0;
  std::vector<std::string> hints_;
  std::vector<std::string> boxes_;
  QTimer box_watch_;
};

TEST_F(ScreenCastShareTest, PickerOffersTheScreenBesideTheXWaylandWindows) {
  const std::string title = "lomund picker " + std::to_string(::getpid());
  test::HelperProcess helper = test::HelperProcess::Helper({"--title", title, "--size", "320x240"});
  PickerDialog picker(nullptr);
  picker.show();
  auto* list = picker.findChild<QListWidget*>();
  ASSERT_TRUE(test::ProcessEventsUntil(
      60s, [&] { return AScreen(*list) != nullptr && WindowItem(*list, helper.window()) != nullptr; }))
      << "the portal's screen entry and the XWayland window are both listed";
  EXPECT_EQ(AScreen(*list)->text(), "A screen…\nChosen in your desktop's window");
  EXPECT_EQ(AScreen(*list), list->item(0)) << "the portal's entries come first";
  EXPECT_EQ(PortalItem(*list, portal::kWindowSource, false), nullptr) << "this desktop's portal offers no windows";
  EXPECT_EQ(TheSameAgain(*list), nullptr) << "nothing was chosen before";
  for (int i = 0; i < list->count(); ++i) {
    EXPECT_FALSE(list->item(i)->data(kIsMonitorRole).toBool()) << "XWayland's root is no screen to offer";
  }
  EXPECT_EQ(WindowItem(*list, helper.window())->text(), QString::fromStdString(title + "\nx_window_helper"));

  // What goes out, sound included, is said before the share starts.
  list->setCurrentItem(AScreen(*list));
  EXPECT_EQ(picker.findChildren<QLabel*>().first()->text(),
            "Your desktop asks which screen. Everything on it goes out, including notifications that pop up later. "
            "Sound is everything the computer plays, voice chat included.");
  Button(picker, "Share")->click();
  EXPECT_FALSE(picker.chosen());
  ASSERT_TRUE(picker.portal_chosen());
  EXPECT_EQ(picker.portal_chosen()->types, portal::kMonitorSource);
  EXPECT_EQ(picker.portal_chosen()->restore_token, "");
}

TEST_F(ScreenCastShareTest, ScreenSharedThroughThePortalThenTheSameAgainWithItsToken) {
  OpenWindow();
  Share({AScreen});
  ASSERT_TRUE(WaitForStatus("Sharing ")) << StatusText(*window_).toStdString();
  EXPECT_TRUE(StatusText(*window_).startsWith("Sharing your screen (1280x720).")) << StatusText(*window_).toStdString();
  EXPECT_TRUE(host_->sharing().IsAudioWholeDevice());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].restore_token, "");
  const std::optional<ScreenCastMemory> kept = LoadScreenCastMemory();
  ASSERT_TRUE(kept) << "the portal's restore token is kept";
  EXPECT_EQ(kept->types, portal::kMonitorSource);

  Button(*window_, "Stop sharing")->click();
  ASSERT_TRUE(WaitForStatus("Not sharing."));
  Share({TheSameAgain});
  ASSERT_TRUE(WaitForStatus("Sharing your screen")) << StatusText(*window_).toStdString();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].restore_token, kept->restore_token);
  EXPECT_EQ(hints_.back(),
            "Shares what you chose in your desktop last time, without asking again where your desktop allows it. "
            "Sound is everything the computer plays, voice chat included.");
  EXPECT_EQ(pickers_, 2u);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

TEST_F(ScreenCastShareTest, CastEndedByTheDesktopStopsTheShare) {
  OpenWindow();
  Share({AScreen});
  ASSERT_TRUE(WaitForStatus("Sharing your screen")) << StatusText(*window_).toStdString();
  test::LogCapture log(LogLevel::Info);
  const int backend = test::PortalBackendPid();
  ASSERT_GT(backend, 0);
  ASSERT_EQ(::kill(backend, SIGTERM), 0);
  ASSERT_TRUE(WaitForStatus("Lomund stopped sharing:")) << StatusText(*window_).toStdString();
  EXPECT_TRUE(StatusText(*window_).startsWith("Lomund stopped sharing: what you were sharing has closed.\n"));
  EXPECT_FALSE(host_->sharing().IsActive());
  EXPECT_TRUE(log.Contains("capture target gone, stopped"));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// The test desktop's portal chooses without asking, so a user's cancel is
// played by a start that answers Cancelled, as the portal does.
TEST_F(ScreenCastShareTest, CancelInTheDesktopsChooserComesBackToThePicker) {
  SaveScreenCastMemory({"3f1c2b7e-0d4a-4e8f-9a61-5b2c7d8e9f01", portal::kMonitorSource});
  OpenWindow([](portal::StartOptions options, portal::ScreenCast::StartedHandler on_started) {
    portal::StartResult cancelled;
    cancelled.outcome = portal::StartOutcome::Cancelled;
    cancelled.restore_token_sent = !options.restore_token.empty();
    on_started(cancelled);
    return std::shared_ptr<portal::ScreenCast>();
  });
  // A fresh choice cancelled keeps the earlier one; the picker opens again.
  Share({AScreen, nullptr});
  ASSERT_TRUE(test::ProcessEventsUntil(60s, [&] { return pickers_ == 2; })) << pickers_;
  EXPECT_TRUE(LoadScreenCastMemory());
  // Cancelled after the kept token was sent: the desktop asked again, so the
  // token is spent.
  Share({TheSameAgain, nullptr});
  ASSERT_TRUE(test::ProcessEventsUntil(60s, [&] { return pickers_ == 4; })) << pickers_;
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].restore_token, "3f1c2b7e-0d4a-4e8f-9a61-5b2c7d8e9f01");
  EXPECT_FALSE(LoadScreenCastMemory());
  EXPECT_FALSE(host_->sharing().IsActive());
  EXPECT_TRUE(StatusText(*window_).startsWith("Not sharing.")) << StatusText(*window_).toStdString();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// While the desktop's chooser is open (played by a start that holds its
// answer), the window says so, and "Share something..." opens no picker but
// says the chooser is still open; once the chooser answers, the note goes.
TEST_F(ScreenCastShareTest, WhileTheDesktopsChooserIsOpenTheWindowSaysSo) {
  portal::ScreenCast::StartedHandler answer;
  OpenWindow([&](portal::StartOptions, portal::ScreenCast::StartedHandler on_started) {
    answer = std::move(on_started);
    return std::shared_ptr<portal::ScreenCast>();
  });
  const QString open = "Your desktop's window for choosing what to share is open.";
  const QString still_open = "Your desktop's window for choosing what to share is still open. Choose there, or "
                             "cancel it there to pick something else.";
  EXPECT_FALSE(StatusText(*window_).contains("Your desktop's window")) << StatusText(*window_).toStdString();
  Share({AScreen});
  ASSERT_TRUE(test::ProcessEventsUntil(60s, [&] { return answer != nullptr; }));
  EXPECT_TRUE(StatusText(*window_).startsWith("Not sharing.")) << StatusText(*window_).toStdString();
  EXPECT_TRUE(StatusText(*window_).endsWith("\n" + open)) << StatusText(*window_).toStdString();

  // A picker opened now would hold this press until it closed: count any,
  // and close it.
  QTimer::singleShot(0, [this] {
    if (auto* picker = qobject_cast<PickerDialog*>(QApplication::activeModalWidget())) {
      ++pickers_;
      picker->reject();
    }
  });
  Button(*window_, "Share something...")->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(pickers_, 1u) << "no second picker while the chooser is open";
  EXPECT_TRUE(StatusText(*window_).endsWith("\n" + still_open)) << StatusText(*window_).toStdString();
  EXPECT_EQ(requests_.size(), 1u);

  // The user cancels in the desktop's chooser: the picker comes back, and the
  // note goes.
  choices_ = {nullptr};
  choice_at_ = 0;
  QTimer::singleShot(0, [this] { PickNext(); });
  portal::StartResult cancelled;
  cancelled.outcome = portal::StartOutcome::Cancelled;
  answer(cancelled);
  ASSERT_TRUE(test::ProcessEventsUntil(60s, [&] { return pickers_ == 2; })) << pickers_;
  EXPECT_TRUE(StatusText(*window_).startsWith("Not sharing.")) << StatusText(*window_).toStdString();
  EXPECT_FALSE(StatusText(*window_).contains("Your desktop's window")) << StatusText(*window_).toStdString();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// A portal that fails says why in a box, and a token it was sent is spent.
TEST_F(ScreenCastShareTest, FailedCastSaysWhyAndForgetsTheSentToken) {
  SaveScreenCastMemory({"3f1c2b7e-0d4a-4e8f-9a61-5b2c7d8e9f01", portal::kMonitorSource});
  OpenWindow([](portal::StartOptions options, portal::ScreenCast::StartedHandler on_started) {
    portal::StartResult failed;
    failed.error = "the portal answered 2";
    failed.restore_token_sent = !options.restore_token.empty();
    on_started(failed);
    return std::shared_ptr<portal::ScreenCast>();
  });
  Share({TheSameAgain});
  ASSERT_TRUE(test::ProcessEventsUntil(60s, [&] { return !boxes_.empty(); }));
  EXPECT_EQ(boxes_, std::vector<std::string>{"Your desktop didn't start the screen cast: the portal answered 2"});
  EXPECT_EQ(pickers_, 1u) << "no picker again after a failure";
  EXPECT_FALSE(LoadScreenCastMemory());
  EXPECT_FALSE(host_->sharing().IsActive());
}

}  // namespace
}  // namespace lomund::ui
