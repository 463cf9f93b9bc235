#pragma once
// The "Network" dialog: the STUN choice and the TURN relay. It stores
// nothing; the caller saves settings() after an accepted exec(). OK with a
// server address that cannot work says what is wrong and stays open.

#include <QDialog>

#include "lomund/ui/network_settings.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace lomund::ui {

class NetworkDialog : public QDialog {
  Q_OBJECT

 public:
  NetworkDialog(NetworkSettings settings, QWidget* parent);
  const NetworkSettings& settings() const { return settings_; }

 private slots:
  void ChoiceChanged();
  void Accept();

 private:
  NetworkSettings settings_;
  QComboBox* stun_;
  QLabel* hint_;
  QLineEdit* custom_stun_;
  QLineEdit* relay_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLabel* stun_problem_;
  QLabel* relay_problem_;
};

}  // namespace lomund::ui
