#pragma once
// A settings store of its own for each test: organisation and application
// "Lomund", the native (INI) format, in a fresh folder.

#include <QCoreApplication>
#include <QSettings>
#include <QString>
#include <filesystem>
#include <string>

#include "lomund/test/temp_dir.h"

namespace lomund::test {

class SettingsSandbox {
 public:
  SettingsSandbox() {
    QCoreApplication::setOrganizationName("Lomund");
    QCoreApplication::setApplicationName("Lomund");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir_.path().string()));
    std::filesystem::create_directories(dir_ / "Lomund");
  }

  // The file the default settings store reads and writes.
  std::filesystem::path conf() const { return dir_ / "Lomund/Lomund.conf"; }
  void Write(const std::string& content) const { WriteFile(conf(), content); }
  std::string Read() const { return ReadFile(conf()); }

 private:
  TempDir dir_;
};

}  // namespace lomund::test
