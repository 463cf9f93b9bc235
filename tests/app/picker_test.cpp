// The share picker against real windows of the helper program on Xvfb.

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "lomund/platform/x11/connection.h"
#include "lomund/platform/x11/preview_grab.h"
#include "lomund/test/helper_process.h"
#include "lomund/ui/picker_dialog.h"
#include "../ui/process_events_until.h"
#include "offscreen_app.h"

namespace lomund::ui {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;

// A null or uniform image counts as blank. A change at (1,0) is not seen, while a change at (4,4),
// or a change of one in blue at (12,12), is, so only certain sample points are compared and any
// difference there counts.
TEST(PreviewTest, IsBlankPreviewTable) {
  QImage base(16, 16, QImage::Format_RGB32);
  base.fill(qRgb(10, 20, 30));
  EXPECT_TRUE(IsBlankPreview(QImage()));
  EXPECT_TRUE(IsBlankPreview(base));
  QImage off_grid = base;
  off_grid.setPixel(1, 0, qRgb(200, 0, 0));
  EXPECT_TRUE(IsBlankPreview(off_grid));
  QImage on_grid = base;
  on_grid.setPixel(4, 4, qRgb(200, 0, 0));
  EXPECT_FALSE(IsBlankPreview(on_grid));
  QImage last_row = base;
  last_row.setPixel(12, 12, qRgb(10, 20, 31));
  EXPECT_FALSE(IsBlankPreview(last_row));
}

// Each picture is fitted inside 256x144 with its aspect kept: 1000x1000 becomes 144x144, 3840x1080
// becomes 256x72, and a 10x10 picture is scaled up to 144x144. A null image stays null.
TEST(PreviewTest, ScalePreviewKeepsTheAspect) {
  const QSize size(256, 144);
  const std::vector<std::pair<QSize, QSize>> cases = {
      {{1920, 1080}, {256, 144}}, {{1000, 1000}, {144, 144}}, {{3840, 1080}, {256, 72}}, {{10, 10}, {144, 144}}};
  for (const auto& [from, to] : cases) {
    QImage image(from, QImage::Format_RGB32);
    image.fill(Qt::white);
    EXPECT_EQ(ScalePreview(image, size).size(), to);
  }
  EXPECT_TRUE(ScalePreview(QImage(), size).isNull());
}

// Large pictures are averaged down, not picked from: fine detail turns grey
// instead of breaking into noise, and areas keep their colours up to the edge.
TEST(PreviewTest, ScalePreviewAveragesDetail) {
  const QSize size(256, 144);
  // Sizes include exact multiples of the target and uneven ones such as 1366x768, so averaging is
  // checked where source pixels do not divide evenly.
  for (const QSize from : {QSize(512, 288), QSize(640, 360), QSize(1920, 1080), QSize(3840, 2160), QSize(1366, 768)}) {
    SCOPED_TRACE(from.width());
    QImage checkerboard(from, QImage::Format_RGB32);
    QImage halves(from, QImage::Format_RGB32);
    for (int y = 0; y < from.height(); ++y) {
      for (int x = 0; x < from.width(); ++x) {
        checkerboard.setPixel(x, y, (x + y) % 2 == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        halves.setPixel(x, y, x < from.width() / 2 ? qRgb(200, 30, 30) : qRgb(30, 30, 200));
      }
    }
    const QImage grey = ScalePreview(checkerboard, size);
    // The corners and the centre of the scaled checkerboard must all average to mid grey within 8
    // levels.
    for (const QPoint at : {QPoint(0, 0), QPoint(128, 72), QPoint(grey.width() - 1, grey.height() - 1)}) {
      EXPECT_NEAR(qGray(grey.pixel(at)), 128, 8) << at.x() << "," << at.y();
    }
    const QImage split = ScalePreview(halves, size);
    ASSERT_EQ(split.size(), from.scaled(size, Qt::KeepAspectRatio));
    // Both colours must survive unmixed up to a pixel or two from the middle split and at the far
    // corners.
    EXPECT_EQ(split.pixel(0, 0), qRgb(200, 30, 30));
    EXPECT_EQ(split.pixel(split.width() / 2 - 2, split.height() - 1), qRgb(200, 30, 30));
    EXPECT_EQ(split.pixel(split.width() / 2 + 1, 0), qRgb(30, 30, 200));
    EXPECT_EQ(split.pixel(split.width() - 1, split.height() - 1), qRgb(30, 30, 200));
  }
}

// An application on the run's Xvfb, so the picker's own windows are real.
class PickerTest : public testing::Test {
 protected:
  // The xcb platform puts the picker on the run's X server, and the disabled session bus address
  // stops libdbus from starting a bus for that display.
  PickerTest() {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: libdbus would otherwise try to start one for the display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }

  // An item is found by its monitor flag and native handle, the same pair the picker stores in
  // kIsMonitorRole and kHandleRole.
  static QListWidgetItem* Item(QListWidget* list, bool monitor, std::uint64_t handle) {
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      if (item->data(kIsMonitorRole).toBool() == monitor && item->data(kHandleRole).toULongLong() == handle) return item;
    }
    return nullptr;
  }

  // An item still shows the placeholder when its icon's pixels equal NoPreviewPixmap at the
  // thumbnail size.
  static bool ShowsPlaceholder(const QListWidgetItem* item) {
    const QSize size(256, 144);
    return item->icon().pixmap(size).toImage() == NoPreviewPixmap(size).toImage();
  }

  int argc_ = 1;
  char program_[10] = "lomund-ui";
  char* argv_[2] = {program_, nullptr};
  std::unique_ptr<QApplication> app_;
};

TEST_F(PickerTest, ListsPreviewsAndDropsClosedWindows) {
  const std::string tag = std::to_string(::getpid());
  // The process id in each title keeps these windows apart from those of other runs on the same
  // display; the two helpers sit side by side so neither covers the other.
  HelperProcess alpha = HelperProcess::Helper({"--title", "Alpha " + tag, "--pattern", "--size", "320x200", "--at", "0,700"});
  HelperProcess beta = HelperProcess::Helper({"--title", "Beta " + tag, "--color", "3366cc", "--size", "320x200", "--at", "340,700"});
  // Gives the helpers time to map their windows before the picker lists them.
  std::this_thread::sleep_for(300ms);

  PickerDialog picker(nullptr);
  // Away from the helpers: a covered window reads back what covers it.
  picker.move(0, 0);
  auto* list = picker.findChild<QListWidget*>();
  auto* share = picker.findChild<QDialogButtonBox*>()->buttons().first();
  for (QAbstractButton* button : picker.findChild<QDialogButtonBox*>()->buttons()) {
    if (button->text() == "Share") share = button;
  }
  ASSERT_GT(list->count(), 2);
  // The whole primary screen is listed first, ahead of any window.
  EXPECT_TRUE(list->item(0)->data(kIsMonitorRole).toBool());
  EXPECT_EQ(list->item(0)->text(), "screen\nWhole screen - primary");
  QListWidgetItem* a = Item(list, false, alpha.window());
  QListWidgetItem* b = Item(list, false, beta.window());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->text(), QString::fromStdString("Alpha " + tag + "\nx_window_helper"));
  EXPECT_EQ(a->data(kProcessIdRole).toUInt(), static_cast<uint>(alpha.pid()));
  // Before the picker is shown no preview has been grabbed, so even the patterned window shows the
  // placeholder and no item is chosen.
  EXPECT_TRUE(ShowsPlaceholder(a));
  EXPECT_TRUE(a->toolTip().isEmpty());
  EXPECT_FALSE(share->isEnabled());

  picker.show();
  // The picker's own process is left out of the list.
  for (int i = 0; i < list->count(); ++i) EXPECT_NE(list->item(i)->data(kProcessIdRole).toUInt(), static_cast<uint>(::getpid()));
  EXPECT_TRUE(test::ProcessEventsUntil(2s, [&] { return !ShowsPlaceholder(a); }));
  EXPECT_TRUE(a->toolTip().isEmpty());
  // Beta is a single flat colour, so its grab counts as a blank preview: it keeps the placeholder
  // and gets a tooltip saying sharing should still work.
  EXPECT_TRUE(
      test::ProcessEventsUntil(2s, [&] { return b->toolTip() == "No preview, but sharing it should still work"; }));
  EXPECT_TRUE(ShowsPlaceholder(b));

  list->setCurrentItem(a);
  EXPECT_TRUE(share->isEnabled());
  EXPECT_EQ(picker.findChild<QLabel*>()->text(), "Only this window goes out, and only its sound.");
  test::SaveScreenshot(picker, "picker");

  // Closing a helper window must remove its item within a few seconds; removing the chosen item
  // also clears the choice, disabling Share and restoring the prompt.
  alpha.Stop();
  EXPECT_TRUE(test::ProcessEventsUntil(3s, [&] { return Item(list, false, alpha.window()) == nullptr; }));
  EXPECT_FALSE(share->isEnabled());
  EXPECT_EQ(picker.findChild<QLabel*>()->text(), "Choose a screen or a window to share.");
}

TEST_F(PickerTest, DoubleClickSharesAtOnce) {
  HelperProcess helper = HelperProcess::Helper({"--title", "Gamma " + std::to_string(::getpid()), "--pattern", "--at", "700,700"});
  std::this_thread::sleep_for(300ms);
  for (const bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "monitor" : "window");
    PickerDialog picker(nullptr);
    picker.move(0, 0);
    picker.show();
    auto* list = picker.findChild<QListWidget*>();
    QListWidgetItem* item = monitor ? list->item(0) : Item(list, false, helper.window());
    ASSERT_NE(item, nullptr);
    list->scrollToItem(item);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    const QPoint centre = list->visualItemRect(item).center();
    // A single click first selects the item, then the double click must accept the dialog at once,
    // with no press of Share.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    ASSERT_EQ(picker.result(), QDialog::Accepted);
    ASSERT_TRUE(picker.chosen().has_value());
    const session::ShareTarget& chosen = *picker.chosen();
    EXPECT_TRUE(chosen.target.show_border);
    EXPECT_TRUE(chosen.target.show_cursor);
    if (monitor) {
      EXPECT_EQ(chosen.target.kind, capture::CaptureTarget::Kind::Monitor);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chosen.target.monitor), item->data(kHandleRole).toULongLong());
      // Sharing a screen takes the whole device's sound with no process id, while a window takes
      // only its own process's sound.
      EXPECT_TRUE(chosen.whole_device_audio);
      EXPECT_EQ(chosen.process_id, 0u);
      EXPECT_EQ(chosen.label, "screen");
    } else {
      EXPECT_EQ(chosen.target.kind, capture::CaptureTarget::Kind::Window);
      EXPECT_EQ(capture::WindowId(chosen.target.window), helper.window());
      EXPECT_FALSE(chosen.whole_device_audio);
      EXPECT_EQ(chosen.process_id, static_cast<std::uint32_t>(helper.pid()));
    }
  }
}

// A window already of the thumbnail's size needs no scaling; its thumbnail
// must still outlive the grabber's next read.
TEST_F(PickerTest, AThumbnailKeepsItsPixelsAfterTheNextGrab) {
  const std::string tag = std::to_string(::getpid());
  // Both windows are already 256x144, so the preview is taken without scaling.
  HelperProcess red = HelperProcess::Helper({"--title", "Red " + tag, "--color", "cc2020", "--size", "256x144", "--at", "0,700"});
  HelperProcess green = HelperProcess::Helper({"--title", "Green " + tag, "--color", "20cc20", "--size", "256x144", "--at", "300,700"});
  platform::x11::Connection connection;
  // The same check runs once through shared memory and once through GetImage.
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "shared memory" : "GetImage");
    platform::x11::PreviewGrabber grabber(connection, shared_memory);
    const QSize size(256, 144);
    QImage first;
    // Retries until the red window has actually been drawn, since a grab right after mapping can
    // come back empty or stale.
    ASSERT_TRUE(test::ProcessEventsUntil(2s, [&] {
      first = GrabWindowPreview(&grabber, red.window(), size);
      return !first.isNull() && first.pixel(128, 72) == qRgb(0xcc, 0x20, 0x20);
    }));
    EXPECT_EQ(first.size(), size);
    const QImage second = GrabWindowPreview(&grabber, green.window(), size);
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(second.pixel(128, 72), qRgb(0x20, 0xcc, 0x20));
    // The first thumbnail must still be red after the grabber has read the green window.
    EXPECT_EQ(first.pixel(128, 72), qRgb(0xcc, 0x20, 0x20));
  }
}


// The picker as on a Wayland session, with a stand-in for the portal's
// answer about its source kinds.
class PickerOnWaylandTest : public PickerTest {
 protected:
  // The session type is set only for this fixture's tests and removed again when each ends.
  PickerOnWaylandTest() { ::setenv("XDG_SESSION_TYPE", "wayland", 1); }
  ~PickerOnWaylandTest() override { ::unsetenv("XDG_SESSION_TYPE"); }

  // Counts the items that carry a nonzero portal source mask, that is, the ones added from the
  // portal's answer.
  static int PortalItems(const QListWidget& list) {
    int count = 0;
    for (int i = 0; i < list.count(); ++i) count += list.item(i)->data(kPortalTypesRole).toUInt() != 0 ? 1 : 0;
    return count;
  }
};

// The answer is asked off the GUI thread and reaches the open picker.
TEST_F(PickerOnWaylandTest, ThePortalsAnswerReachesTheOpenPicker) {
  std::atomic<bool> on_gui_thread{true};
  const std::thread::id gui = std::this_thread::get_id();
  // The callback records whether it ran on the GUI thread and reports both source kinds, which
  // must give exactly two portal items.
  PickerDialog picker(nullptr, [&] {
    on_gui_thread = std::this_thread::get_id() == gui;
    return std::uint32_t{platform::portal::kMonitorSource | platform::portal::kWindowSource};
  });
  auto* list = picker.findChild<QListWidget*>();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(test::ProcessEventsUntil(30s, [&] { return PortalItems(*list) == 2; }));
  EXPECT_FALSE(on_gui_thread.load());
}

// Closed before the portal answers: the worker finishes in the application's
// pool (which the application waits for as it ends), and its answer, queued
// after the picker has gone, goes nowhere.
TEST_F(PickerOnWaylandTest, ClosingThePickerBeforeThePortalAnswersIsSafe) {
  // The promise holds the worker inside the callback until the picker has been destroyed, so its
  // answer must arrive with no picker left.
  std::promise<void> answer;
  std::shared_future<void> may_answer = answer.get_future().share();
  std::atomic<bool> asked{false};
  std::atomic<bool> answered{false};
  {
    PickerDialog picker(nullptr, [&] {
      asked = true;
      may_answer.wait();
      answered = true;
      return std::uint32_t{platform::portal::kMonitorSource};
    });
    picker.show();
    ASSERT_TRUE(test::ProcessEventsUntil(30s, [&] { return asked.load(); }));
    picker.reject();
  }
  answer.set_value();
  // Waits up to 60 seconds for the global pool to finish the worker before checking that it did
  // answer.
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60'000));
  EXPECT_TRUE(answered.load());
  // Whatever the worker left queued runs now, and must not reach the picker.
  test::ProcessEventsUntil(200ms, [] { return false; });
}

}  // namespace
}  // namespace lomund::ui
