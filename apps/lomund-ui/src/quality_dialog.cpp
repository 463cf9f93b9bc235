/*
 * A modal dialog for picking the size, frame rate, picture and sound bitrates and mono for later
 * shares. The constructor fills each combo box from the fixed choice lists and selects the stored
 * values. Recalculate updates the upload estimate whenever the picture or sound rate changes.
 * Accept copies the chosen values into the dialog's own QualitySettings copy, which the caller
 * reads after an accepted exec(); Cancel leaves that copy as it was given.
 */
#include "quality_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPoint>
#include <QVBoxLayout>

#include "plain_text.h"

namespace lomund::ui {
namespace {

// Makes the entry carrying `data` current, appending it as `text` first when
// no entry carries it.
void SelectOrAppend(QComboBox* choice, const QVariant& data, const QString& text) {
  // findData compares QVariants, so a size stored as a QPoint matches only an entry whose width
  // and height are both equal.
  int index = choice->findData(data);
  if (index < 0) {
    // A stored value that is not among the fixed choices is kept as an extra entry, so opening and
    // accepting the dialog does not change it silently.
    choice->addItem(text, data);
    index = choice->count() - 1;
  }
  choice->setCurrentIndex(index);
}

// Each rate and frame-rate entry stores its number as item data, so the chosen number comes back
// without parsing the label.
std::uint32_t CurrentNumber(const QComboBox* choice) { return choice->currentData().toUInt(); }

}  // namespace

QString FormatBitrate(std::uint32_t kbps) {
  if (kbps < 1000) return QObject::tr("%1 kbit/s").arg(kbps);
  // The 'g' format with precision 2 gives two significant digits: 2500 becomes "2.5 Mbit/s" and
  // 1000 becomes "1 Mbit/s".
  return QObject::tr("%1 Mbit/s").arg(kbps / 1000.0, 0, 'g', 2);
}

QualityDialog::QualityDialog(const QualitySettings& settings, bool sharing_now, QWidget* parent)
    : QDialog(parent),
      settings_(settings),
      size_(new QComboBox(this)),
      frame_rate_(new QComboBox(this)),
      picture_(new QComboBox(this)),
      sound_(new QComboBox(this)),
      mono_(new QCheckBox(tr("Mix the sound down to mono"), this)),
      estimate_(WrappedLabel(QString(), this)) {
  setWindowTitle(tr("Quality"));
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(WrappedLabel(tr("Whatever you share is scaled to this size and sent at about this rate. Higher "
                                    "costs you upload, and everybody watching has to keep up with it."),
                                 this));

  for (const ResolutionChoice& choice : ResolutionChoices()) {
    size_->addItem(QString::fromUtf8(choice.label), QPoint(static_cast<int>(choice.width), static_cast<int>(choice.height)));
  }
  // Runs after the fixed sizes are added, so a stored 1280 by 720 selects the matching entry, and
  // only an unlisted size adds a "W x H" entry.
  SelectOrAppend(size_, QPoint(static_cast<int>(settings_.width), static_cast<int>(settings_.height)),
                 tr("%1 x %2").arg(settings_.width).arg(settings_.height));
  for (const std::uint32_t fps : FrameRateChoices()) frame_rate_->addItem(tr("%1 per second").arg(fps), fps);
  SelectOrAppend(frame_rate_, settings_.fps, tr("%1 per second").arg(settings_.fps));
  for (const std::uint32_t kbps : VideoBitrateChoices()) picture_->addItem(FormatBitrate(kbps), kbps);
  SelectOrAppend(picture_, settings_.videoKbps, FormatBitrate(settings_.videoKbps));
  for (const std::uint32_t kbps : AudioBitrateChoices()) sound_->addItem(FormatBitrate(kbps), kbps);
  // Unlike the other boxes, the sound box gets no extra entry, so a stored rate that is not in the
  // list is not selected.
  sound_->setCurrentIndex(sound_->findData(settings_.audioKbps));
  mono_->setChecked(settings_.mono);

  auto* form = new QFormLayout;
  form->addRow(tr("Size"), size_);
  form->addRow(tr("Frames"), frame_rate_);
  form->addRow(tr("Picture"), picture_);
  form->addRow(tr("Sound"), sound_);
  form->addRow(QString(), mono_);
  layout->addLayout(form);

  QLabel* mono_note = WrappedLabel(tr("Mono is sent as two identical channels, which costs an encoder almost nothing, "
                                      "so it leaves more of the sound budget for what is being said."),
                                   this);
  mono_note->setEnabled(false);
  layout->addWidget(mono_note);
  layout->addWidget(estimate_);
  if (sharing_now) {
    layout->addWidget(WrappedLabel(
        tr("You're sharing now, so this applies to the next share. The one running keeps what it started with."), this));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QualityDialog::Accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Only the two rates affect the estimate, so size and frame-rate changes are not connected.
  connect(picture_, &QComboBox::currentIndexChanged, this, &QualityDialog::Recalculate);
  connect(sound_, &QComboBox::currentIndexChanged, this, &QualityDialog::Recalculate);
  // Called once by hand so the estimate shows before the user changes anything.
  Recalculate();
}

void QualityDialog::Recalculate() {
  // For example, a picture rate of 2500 plus a sound rate of 128 gives 2628, which shows as "2.6
  // Mbit/s", and four viewers' 10512 shows as "11 Mbit/s".
  const std::uint32_t total = CurrentNumber(picture_) + CurrentNumber(sound_);
  estimate_->setText(tr("About %1 of upload for each person watching, so %2 for four.")
                         .arg(FormatBitrate(total), FormatBitrate(4 * total)));
}

void QualityDialog::Accept() {
  const QPoint size = size_->currentData().toPoint();
  // Clearing the lowest bit rounds an odd size down to an even one, for example 1081 to 1080.
  settings_.width = static_cast<std::uint32_t>(size.x()) & ~1u;
  settings_.height = static_cast<std::uint32_t>(size.y()) & ~1u;
  settings_.fps = CurrentNumber(frame_rate_);
  settings_.videoKbps = CurrentNumber(picture_);
  settings_.audioKbps = CurrentNumber(sound_);
  settings_.mono = mono_->isChecked();
  // accept() is called only after settings_ is filled, so the caller never reads a half-updated
  // copy.
  accept();
}

}  // namespace lomund::ui
