#pragma once
// The question to let a waiting viewer watch. Requests queue up and are
// asked one box at a time, in arrival order, each answer going to its own
// request: a request arriving while a box is open waits for it to close.

#include <QString>
#include <deque>
#include <functional>

class QMessageBox;
class QWidget;

namespace lomund::ui {

struct AdmissionRequest {
  QString peer;         // the viewer's connection id
  QString user_id;      // claimed; may be empty
  QString display_name; // claimed; may be empty
};

struct AdmissionAnswer {
  bool admit = false;
  bool always = false;  // the "let them in from now on" box was ticked
};

// Fills `box` for `request`: texts as plain text, a check box only when a
// user id was claimed, and the "Let them watch" and "No" buttons.
void BuildAdmissionBox(QMessageBox& box, const QString& target_label, const AdmissionRequest& request);

class AdmissionQueue {
 public:
  using LabelSource = std::function<QString()>;
  using AnswerHandler = std::function<void(const AdmissionRequest& request, const AdmissionAnswer& answer)>;

  // Boxes get `parent`; `label` names the running share at the moment a
  // box opens.
  AdmissionQueue(QWidget* parent, LabelSource label, AnswerHandler on_answer);

  // GUI thread. Returns once the queue is empty, or at once when a box is
  // already open (that one's loop asks this request after it).
  void Ask(AdmissionRequest request);

 private:
  AdmissionAnswer AskOne(const AdmissionRequest& request);

  QWidget* parent_;
  LabelSource label_;
  AnswerHandler on_answer_;
  std::deque<AdmissionRequest> pending_;
  bool asking_ = false;
};

}  // namespace lomund::ui
