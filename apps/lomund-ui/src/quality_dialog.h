#pragma once
// The "Quality" dialog: size, frame rate, picture and sound rates and mono
// for future shares, with the upload each viewer costs. It stores nothing;
// the caller reads settings() after an accepted exec().

#include <QDialog>
#include <QString>
#include <cstdint>

#include "lomund/ui/quality_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace lomund::ui {

// "%1 kbit/s" below 1000, else "%1 Mbit/s" with two significant digits.
QString FormatBitrate(std::uint32_t kbps);

class QualityDialog : public QDialog {
  Q_OBJECT

 public:
  QualityDialog(const QualitySettings& settings, bool sharing_now, QWidget* parent);
  const QualitySettings& settings() const { return settings_; }

 private slots:
  void Recalculate();
  void Accept();

 private:
  QualitySettings settings_;
  QComboBox* size_;
  QComboBox* frame_rate_;
  QComboBox* picture_;
  QComboBox* sound_;
  QCheckBox* mono_;
  QLabel* estimate_;
};

}  // namespace lomund::ui
