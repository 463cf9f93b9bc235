/*
 * Tests the admission box's texts and AdmissionQueue's order of asking on an offscreen app.
 * BuildAdmissionBox is checked on its own, across claimed identities and text with markup. The
 * queue tests expect Ask to return only after every box it led to has been answered or withdrawn.
 * Timers are therefore started before the first Ask; they find the active modal box, answer it,
 * and add or remove viewers while it is open. Answers are recorded through the queue's callback
 * and compared by peer.
 */
#include "lomund/ui/admission_queue.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "offscreen_app.h"

namespace lomund::ui {
namespace {

// A well-formed id that a viewer claims in the requests below.
constexpr char kUuidId[] = "usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60";

class AdmissionTest : public testing::Test {
 protected:
  test::OffscreenApp app_;
};

// One request, with the informative text and check-box text expected for it.
struct IdentityCase {
  AdmissionRequest request;
  QString informative;
  QString check_box;  // empty: none
};

TEST_F(AdmissionTest, BoxTextsByClaimedIdentity) {
  // With no claimed id, a display name alone changes nothing and no check box is offered. With an
  // id, the box offers to always admit, by name when there is one. The last row keeps markup and
  // "%2" literal, and the check box doubles "&" because button text takes a single one as a
  // shortcut marker.
  const std::vector<IdentityCase> cases = {
      {{"peer-1", "", ""}, "They didn't say who they are. Lomund only knows them as peer-1.", ""},
      {{"peer-1", "", "Ana"}, "They didn't say who they are. Lomund only knows them as peer-1.", ""},
      {{"peer-1", kUuidId, ""}, QString("Says they're %1 in VRChat. Lomund can't check that.").arg(kUuidId),
       "Let them in from now on without asking"},
      {{"peer-1", kUuidId, "Ana"}, QString("Says they're Ana in VRChat (%1). Lomund can't check that.").arg(kUuidId),
       "Always let Ana in without asking"},
      {{"peer-1", "%2", "<b>On your list</b> & co"},
       "Says they're <b>On your list</b> & co in VRChat (%2). Lomund can't check that.",
       "Always let <b>On your list</b> && co in without asking"},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.informative.toStdString());
    QMessageBox box;
    BuildAdmissionBox(box, "Window <i>%1</i>", c.request);
    EXPECT_EQ(box.windowTitle(), "Let them watch?");
    EXPECT_EQ(box.text(), "Someone is asking to watch Window <i>%1</i>.");
    EXPECT_EQ(box.informativeText(), c.informative);
    // Every label must be plain text, so a display name with markup shows literally.
    for (const QLabel* label : box.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    if (c.check_box.isEmpty()) {
      EXPECT_EQ(box.checkBox(), nullptr);
    } else {
      ASSERT_NE(box.checkBox(), nullptr);
      EXPECT_EQ(box.checkBox()->text(), c.check_box);
      EXPECT_FALSE(box.checkBox()->isChecked());
    }
    // Only the markup case is saved as a screenshot.
    if (c.request.display_name.startsWith("<b>")) test::SaveScreenshot(box, "admission_prompt");
  }
}

TEST_F(AdmissionTest, OneBoxAtATimeEachAnswerToItsOwnRequest) {
  std::vector<std::pair<QString, AdmissionAnswer>> answers;
  // The last argument says every peer is still waiting, so no box is withdrawn in this test.
  AdmissionQueue queue(
      nullptr, [] { return QString("Alpha"); },
      [&](const AdmissionRequest& request, const AdmissionAnswer& answer) { answers.emplace_back(request.peer, answer); },
      [](const QString&) { return true; });
  int boxes_seen = 0;
  int most_boxes_open = 0;
  // While the first box is open, a second viewer arrives; then answer each
  // box as it comes: admit-and-always the first, Escape the second.
  std::function<void()> answer_next = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The box may not be shown yet; try again in 10 ms.
    if (box == nullptr) return QTimer::singleShot(10, answer_next);
    int open = 0;
    // Counts the visible message boxes to prove that no second box opens beside the first.
    for (QWidget* widget : QApplication::topLevelWidgets()) open += qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible();
    most_boxes_open = std::max(most_boxes_open, open);
    ++boxes_seen;
    if (boxes_seen == 1) {
      // Asking while a box is open queues the request; the open box stays the active modal one.
      queue.Ask({"second", "", ""});
      EXPECT_EQ(QApplication::activeModalWidget(), box);
      box->checkBox()->setChecked(true);
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Let them watch") button->click();
      }
      // Polls again to catch the second box once the first has closed.
      QTimer::singleShot(10, answer_next);
    } else {
      QTest::keyClick(box, Qt::Key_Escape);
    }
  };
  // This is scheduled first because Ask does not return until the boxes are dealt with.
  QTimer::singleShot(0, answer_next);
  queue.Ask({"first", kUuidId, "Ana"});

  EXPECT_EQ(boxes_seen, 2);
  EXPECT_EQ(most_boxes_open, 1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "first");
  EXPECT_TRUE(answers[0].second.admit);
  EXPECT_TRUE(answers[0].second.always);
  EXPECT_EQ(answers[1].first, "second");
  // Escape counts as neither admitting nor always.
  EXPECT_FALSE(answers[1].second.admit);
  EXPECT_FALSE(answers[1].second.always);
}

// A viewer that leaves while its box is open has the box withdrawn, without
// an answer; one that leaves while queued is never asked.
TEST_F(AdmissionTest, AViewerThatLeavesIsNotAsked) {
  // The queue's still-waiting predicate reads this set; erasing a peer stands for that viewer
  // leaving.
  std::set<QString> waiting = {"first", "second", "third"};
  std::vector<QString> answered;
  AdmissionQueue queue(
      nullptr, [] { return QString("Alpha"); },
      [&](const AdmissionRequest& request, const AdmissionAnswer&) { answered.push_back(request.peer); },
      [&](const QString& peer) { return waiting.contains(peer); });
  std::vector<QString> shown;
  int stuck = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // The peer is the last word of the informative text without its final period: "…only knows
    // them as first." gives "first".
    const QString peer = box->informativeText().section(' ', -1).chopped(1);
    if (!shown.empty() && peer == shown.back()) {
      // Still the box seen last: one never withdrawn is ended after a while,
      // and the test fails below.
      if (++stuck >= 500) QTest::keyClick(box, Qt::Key_Escape);
      return;
    }
    shown.push_back(peer);
    stuck = 0;
    if (shown.size() == 1) {
      // Two more arrive; then the first and the second leave.
      queue.Ask({"second", "", ""});
      queue.Ask({"third", "", ""});
      waiting.erase("first");
      waiting.erase("second");
      // Recheck should withdraw first's open box without an answer and drop second from the queue.
      queue.Recheck();
    } else {
      QTest::keyClick(box, Qt::Key_Escape);
    }
  });
  poll.start(10);
  queue.Ask({"first", "", ""});

  // first was withdrawn and third asked; second never showed.
  EXPECT_EQ(shown, (std::vector<QString>{"first", "third"}));
  EXPECT_EQ(answered, (std::vector<QString>{"third"}));
  // With no box open, Recheck leaves the queue as it is.
  queue.Recheck();  // nothing open: nothing happens
}

}  // namespace
}  // namespace lomund::ui
