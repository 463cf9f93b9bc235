/*
 * Shows a modal box offering a newer release and acts only after it closes: the tick box is read
 * first and may save the version as skipped, then the clicked button decides whether the release's
 * page opens.
 */
#include "update_prompt.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "plain_text.h"

namespace lomund::ui {

void ShowUpdatePrompt(QWidget* parent, const Release& release, const QString& current_version) {
  QMessageBox box(parent);
  box.setWindowTitle(QObject::tr("Update available"));
  box.setIcon(QMessageBox::Information);
  // The version comes from the update server: one substitution, shown as it is.
  box.setText(QObject::tr("Lomund %1 is out. You have %2.").arg(QString::fromStdString(release.version), current_version));
  // The tick box is parented to the box, so it lives as long as the box and checkBox() can still
  // read it after exec returns.
  box.setCheckBox(new QCheckBox(QObject::tr("Don't remind me about this version"), &box));
  QPushButton* get_it = box.addButton(QObject::tr("Get it"), QMessageBox::AcceptRole);
  box.addButton(QObject::tr("Not now"), QMessageBox::RejectRole);
  MakePlain(box);
  box.exec();
  if (box.checkBox()->isChecked()) SaveSkippedVersion(release.version);
  if (box.clickedButton() == get_it) QDesktopServices::openUrl(QUrl(QString::fromStdString(release.url), QUrl::TolerantMode));
}

}  // namespace lomund::ui
