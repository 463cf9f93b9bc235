/*
 * Edits a private copy of an Allowlist in a dialog. Add hands the trimmed id and name to
 * list_.Add. A refusal only marks the id field, while success clears the fields and redraws.
 * Remove erases by list row, which works because RebuildList adds exactly one item per entry in
 * order. Rows and list_.entries indexes therefore stay aligned. Save and Cancel only close the
 * dialog with accept or reject; the edits stay in list_.
 */
#include "allowlist_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "plain_text.h"

namespace lomund::ui {
namespace {

// Shown as the id field's placeholder and quoted in the error tooltip when an id is refused.
constexpr char kExampleUserId[] = "usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60";

// Shows "name (id)" when a name was given, else the bare id.
QString EntryText(const AllowlistEntry& entry) {
  const QString id = QString::fromStdString(entry.user_id);
  if (entry.display_name.empty()) return id;
  return QStringLiteral("%1 (%2)").arg(QString::fromStdString(entry.display_name), id);
}

}  // namespace

AllowlistDialog::AllowlistDialog(Allowlist list, QWidget* parent)
    : QDialog(parent),
      list_(std::move(list)),
      entries_(new QListWidget(this)),
      user_id_(new QLineEdit(this)),
      name_(new QLineEdit(this)),
      add_(new QPushButton(tr("Add"), this)),
      remove_(new QPushButton(tr("Remove selected"), this)) {
  setWindowTitle(tr("Who can watch without being asked"));
  setMinimumWidth(620);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(WrappedLabel(
      tr("People on this list get into your shares straight away. Everyone else waits for you to say yes."), this));
  QLabel* warning = WrappedLabel(
      tr("This isn't a password. Lomund goes by the VRChat account a viewer claims, and it can't check that claim. "
         "User ids aren't secret, so anyone who has your link and knows a listed id gets in without you being "
         "asked.\n\nIf a link has gone somewhere it shouldn't, use New link."),
      this);
  warning->setStyleSheet("QLabel { background: palette(alternate-base); border-radius: 4px; padding: 8px; }");
  layout->addWidget(warning);

  entries_->setSelectionMode(QAbstractItemView::SingleSelection);
  entries_->setMinimumHeight(140);
  layout->addWidget(entries_, 1);

  user_id_->setPlaceholderText(kExampleUserId);
  name_->setPlaceholderText(tr("what to call them"));
  auto* form = new QFormLayout;
  form->addRow(tr("VRChat user id"), user_id_);
  form->addRow(tr("Name"), name_);
  layout->addLayout(form);

  // Stays disabled until SelectionChanged sees a selected row.
  remove_->setEnabled(false);
  auto* row = new QHBoxLayout;
  row->addWidget(add_);
  row->addWidget(remove_);
  row->addStretch();
  layout->addLayout(row);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(add_, &QPushButton::clicked, this, &AllowlistDialog::Add);
  connect(remove_, &QPushButton::clicked, this, &AllowlistDialog::Remove);
  connect(entries_, &QListWidget::itemSelectionChanged, this, &AllowlistDialog::SelectionChanged);
  RebuildList();
}

void AllowlistDialog::Add() {
  // Both fields are trimmed before list_.Add judges them. When it refuses, the typed text is left
  // in place so it can be corrected.
  const std::string user_id = user_id_->text().trimmed().toStdString();
  const std::string name = name_->text().trimmed().toStdString();
  if (!list_.Add(user_id, name)) {
    user_id_->setStyleSheet("QLineEdit { border: 1px solid red; }");
    user_id_->setToolTip(tr("That isn't a VRChat user id. They look like %1, or a short code like Xq4TmP7wRz on "
                            "older accounts.")
                             .arg(kExampleUserId));
    return;
  }
  // A successful add removes the red border and tooltip left by an earlier refusal.
  user_id_->setStyleSheet(QString());
  user_id_->setToolTip(QString());
  user_id_->clear();
  name_->clear();
  RebuildList();
}

void AllowlistDialog::Remove() {
  const QList<QListWidgetItem*> selected = entries_->selectedItems();
  if (selected.isEmpty()) return;
  // The row equals the entry's index because of how RebuildList fills the list. The bounds check
  // keeps a stray row from erasing past the end.
  const int row = entries_->row(selected.first());
  if (row < 0 || static_cast<std::size_t>(row) >= list_.entries.size()) return;
  list_.entries.erase(list_.entries.begin() + row);
  RebuildList();
}

void AllowlistDialog::SelectionChanged() { remove_->setEnabled(!entries_->selectedItems().isEmpty()); }

void AllowlistDialog::RebuildList() {
  // Clearing also drops the selection, so SelectionChanged is called afterwards to disable Remove
  // again.
  entries_->clear();
  for (const AllowlistEntry& entry : list_.entries) entries_->addItem(EntryText(entry));
  SelectionChanged();
}

}  // namespace lomund::ui
