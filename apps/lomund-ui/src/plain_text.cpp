/*
 * Helpers that keep outside text from being read as rich text or as a mnemonic, plus a label
 * constructor. Each one acts once, on the text or widgets it is given at the time of the call.
 */
#include "plain_text.h"

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

namespace lomund::ui {

void SetPlainText(QLabel* label) { label->setTextFormat(Qt::PlainText); }

// An empty text stays empty instead of becoming an HTML wrapper, so no tool tip appears.
QString PlainToolTip(const QString& text) { return text.isEmpty() ? QString() : Qt::convertFromPlainText(text); }

void MakePlain(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  for (QLabel* label : box.findChildren<QLabel*>()) SetPlainText(label);
}

// For example, "R&D" becomes "R&&D".
QString EscapeMnemonic(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace lomund::ui
