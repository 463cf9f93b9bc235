/*
 * Asks about waiting viewers one modal box at a time. Ask appends to pending_, and only the
 * outermost call drains the queue. Calls that arrive during a box's event loop only enqueue and
 * return. AskOne points open_box_ and open_peer_ at the box on its stack while exec() runs. That
 * lets Recheck, called during the same loop, reject it once still_waiting_ says the viewer is
 * gone. withdrawn_ then makes AskOne report nothing, so on_answer_ is not called for that request.
 */
#include "lomund/ui/admission_queue.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "plain_text.h"

namespace lomund::ui {
namespace {

// With no user id claimed, only the connection id is named. Otherwise the display name, when
// given, is shown with the id in brackets.
QString InformativeText(const AdmissionRequest& request) {
  if (request.user_id.isEmpty()) {
    return QObject::tr("They didn't say who they are. Lomund only knows them as %1.").arg(request.peer);
  }
  if (!request.display_name.isEmpty()) {
    return QObject::tr("Says they're %1 in VRChat (%2). Lomund can't check that.")
        .arg(request.display_name, request.user_id);
  }
  return QObject::tr("Says they're %1 in VRChat. Lomund can't check that.").arg(request.user_id);
}

}  // namespace

void BuildAdmissionBox(QMessageBox& box, const QString& target_label, const AdmissionRequest& request) {
  box.setWindowTitle(QObject::tr("Let them watch?"));
  box.setIcon(QMessageBox::Question);
  box.setText(QObject::tr("Someone is asking to watch %1.").arg(target_label));
  box.setInformativeText(InformativeText(request));
  // Without a claimed user id there is nothing to remember, so no check box is added and AskOne's
  // always stays false.
  if (!request.user_id.isEmpty()) {
    auto* always = new QCheckBox(
        request.display_name.isEmpty()
            ? QObject::tr("Let them in from now on without asking")
            : QObject::tr("Always let %1 in without asking").arg(EscapeMnemonic(request.display_name)),
        &box);
    always->setToolTip(QObject::tr("Adds them to Who can watch, so they skip this next time. Anyone who has your "
                                   "link and knows that user id gets in too."));
    box.setCheckBox(always);
  }
  box.addButton(QObject::tr("Let them watch"), QMessageBox::AcceptRole);
  box.addButton(QObject::tr("No"), QMessageBox::RejectRole);
  MakePlain(box);
}

AdmissionQueue::AdmissionQueue(QWidget* parent, LabelSource label, AnswerHandler on_answer,
                               WaitingCheck still_waiting)
    : parent_(parent),
      label_(std::move(label)),
      on_answer_(std::move(on_answer)),
      still_waiting_(std::move(still_waiting)) {}

// A call made from inside box.exec()'s nested event loop sees asking_ set and only enqueues. The
// outer loop then asks it after the current box, keeping arrival order.
void AdmissionQueue::Ask(AdmissionRequest request) {
  pending_.push_back(std::move(request));
  if (asking_) return;
  asking_ = true;
  while (!pending_.empty()) {
    const AdmissionRequest next = std::move(pending_.front());
    pending_.pop_front();
    // Viewers who stopped waiting while queued are skipped: no box, no answer.
    if (!still_waiting_(next.peer)) continue;
    if (const std::optional<AdmissionAnswer> answer = AskOne(next)) on_answer_(next, *answer);
  }
  asking_ = false;
}

void AdmissionQueue::Recheck() {
  // withdrawn_ keeps a box that is already being withdrawn from being rejected a second time.
  if (open_box_ == nullptr || withdrawn_ || still_waiting_(open_peer_)) return;
  withdrawn_ = true;
  open_box_->reject();
}

std::optional<AdmissionAnswer> AdmissionQueue::AskOne(const AdmissionRequest& request) {
  QMessageBox box(parent_);
  BuildAdmissionBox(box, label_(), request);
  open_box_ = &box;
  open_peer_ = request.peer;
  withdrawn_ = false;
  box.exec();
  // Cleared before anything else so Recheck never touches the box once exec() has returned and it
  // is about to leave scope.
  open_box_ = nullptr;
  if (withdrawn_) return std::nullopt;
  QAbstractButton* clicked = box.clickedButton();
  AdmissionAnswer answer;
  // Escape and the close button count as "No".
  answer.admit = clicked != nullptr && box.buttonRole(clicked) == QMessageBox::AcceptRole;
  // always counts only when admitted and the check box exists. A ticked box followed by "No" gives
  // admit false and always false.
  answer.always = answer.admit && box.checkBox() != nullptr && box.checkBox()->isChecked();
  return answer;
}

}  // namespace lomund::ui
