#pragma once
// "Who can watch without being asked": edits a copy of the allowlist. It
// stores nothing; the caller saves allowlist() after an accepted exec().

#include <QDialog>

#include "lomund/ui/allowlist.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace lomund::ui {

class AllowlistDialog : public QDialog {
  Q_OBJECT

 public:
  AllowlistDialog(Allowlist list, QWidget* parent);
  const Allowlist& allowlist() const { return list_; }

 private slots:
  void Add();
  void Remove();
  void SelectionChanged();

 private:
  void RebuildList();

  Allowlist list_;
  QListWidget* entries_;
  QLineEdit* user_id_;
  QLineEdit* name_;
  QPushButton* add_;
  QPushButton* remove_;
};

}  // namespace lomund::ui
