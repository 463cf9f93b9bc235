#pragma once
// Outside text (window titles, viewer names, VRChat's log) must show as it
// is: Qt labels and tool tips otherwise render it as HTML and read "&" in
// button texts as a mnemonic. Also the word-wrapping label the windows use.

#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

namespace lomund::ui {

void SetPlainText(QLabel* label);
// A tool tip that shows `text` literally.
QString PlainToolTip(const QString& text);
// Every label of the box, including the informative one, shows plain text.
// Call after the texts are set.
void MakePlain(QMessageBox& box);
// Doubles each "&" so a button or check box shows it literally.
QString EscapeMnemonic(QString text);
// A label of `parent` that wraps its text at word boundaries.
QLabel* WrappedLabel(const QString& text, QWidget* parent);

}  // namespace lomund::ui
