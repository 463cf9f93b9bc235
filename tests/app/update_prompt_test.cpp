/*
 * Drives ShowUpdatePrompt, which blocks in a modal box. AnswerNextBox queues the answer before the
 * call, and UrlCatcher, registered as the https handler, records the page the prompt opens in
 * place of a browser.
 */
#include "update_prompt.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include "offscreen_app.h"

namespace lomund::ui {
namespace {

// Stands in for the browser.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  void Open(const QUrl& url) { opened << url; }
};

// Answers the next modal box: ticks its check box when asked, then clicks
// the button with `button_text`.
void AnswerNextBox(bool tick, const QString& button_text, QString* seen_text) {
  // A zero-delay timer fires inside the box's own event loop, once the box is the active modal
  // widget.
  QTimer::singleShot(0, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // ASSERT_NE here leaves only the lambda, since a gtest assertion returns from the function it
    // is in.
    ASSERT_NE(box, nullptr);
    *seen_text = box->text();
    test::SaveScreenshot(*box, "update_prompt");
    box->checkBox()->setChecked(tick);
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == button_text) return button->click();
    }
    ADD_FAILURE() << "no button " << button_text.toStdString();
  });
}

class UpdatePromptTest : public testing::Test {
 protected:
  // QDesktopServices calls the slot named Open on catcher_; the handler is unset on destruction so
  // no later test reaches a destroyed catcher.
  UpdatePromptTest() { QDesktopServices::setUrlHandler("https", &catcher_, "Open"); }
  ~UpdatePromptTest() override { QDesktopServices::unsetUrlHandler("https"); }

  test::OffscreenApp app_;
  UrlCatcher catcher_;
};

TEST_F(UpdatePromptTest, TickAndNotNowSkipsTheVersion) {
  QString text;
  AnswerNextBox(true, "Not now", &text);
  ShowUpdatePrompt(nullptr, Release{"0.2.0", "https://lomund.app/r/0.2.0"}, "0.1.3");
  EXPECT_EQ(text, "Lomund 0.2.0 is out. You have 0.1.3.");
  EXPECT_EQ(LoadSkippedVersion(), "0.2.0");
  EXPECT_TRUE(catcher_.opened.isEmpty());
}

TEST_F(UpdatePromptTest, GetItOpensThePageAndSkipsNothing) {
  QString text;
  AnswerNextBox(false, "Get it", &text);
  ShowUpdatePrompt(nullptr, Release{"0.2.0", "https://lomund.app/r/0.2.0"}, "0.1.3");
  EXPECT_EQ(LoadSkippedVersion(), "");
  EXPECT_EQ(catcher_.opened, QList<QUrl>{QUrl("https://lomund.app/r/0.2.0")});
}

TEST_F(UpdatePromptTest, OutsideTextIsSubstitutedOnce) {
  QString text;
  AnswerNextBox(false, "Not now", &text);
  // A version holding "%2" stays literal: the installed version is not put in its place.
  ShowUpdatePrompt(nullptr, Release{"%2", "https://x"}, "0.1.3");
  EXPECT_EQ(text, "Lomund %2 is out. You have 0.1.3.");
}

}  // namespace
}  // namespace lomund::ui

#include "update_prompt_test.moc"
