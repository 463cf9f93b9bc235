#pragma once
// The question to let a waiting viewer watch. Requests queue up and are
// asked one box at a time, in arrival order, each answer going to its own
// request: a request arriving while a box is open waits for it to close. A
// viewer that stops waiting (it left, or the share ended) is not asked, and
// its open box is withdrawn without an answer.

#include <QString>
#include <deque>
#include <functional>
#include <optional>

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
  // Whether the viewer with this connection id still waits to be let in.
  using WaitingCheck = std::function<bool(const QString& peer)>;

  // Boxes get `parent`; `label` names the running share at the moment a
  // box opens.
  AdmissionQueue(QWidget* parent, LabelSource label, AnswerHandler on_answer, WaitingCheck still_waiting);

  // GUI thread. Returns once the queue is empty, or at once when a box is
  // already open (that one's loop asks this request after it).
  void Ask(AdmissionRequest request);
  // GUI thread, from time to time: withdraws the open box when its viewer no
  // longer waits.
  void Recheck();

 private:
  // Nothing when the box was withdrawn.
  std::optional<AdmissionAnswer> AskOne(const AdmissionRequest& request);

  QWidget* parent_;
  LabelSource label_;
  AnswerHandler on_answer_;
  WaitingCheck still_waiting_;
  std::deque<AdmissionRequest> pending_;
  bool asking_ = false;
  // The box on screen and its viewer's id; null when none is open.
  QMessageBox* open_box_ = nullptr;
  QString open_peer_;
  bool withdrawn_ = false;
};

}  // namespace lomund::ui
