#pragma once
// The application object for in-process widget tests: the offscreen platform
// and a settings store of the test's own. Screenshots go to the build folder
// for people to look at.

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../ui/settings_sandbox.h"
#include "lomund/test/process.h"

namespace lomund::test {

class OffscreenApp {
 public:
  OffscreenApp() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }

  const SettingsSandbox& settings() const { return settings_; }

 private:
  int argc_ = 1;
  char program_[10] = "lomund-ui";
  char* argv_[2] = {program_, nullptr};
  std::unique_ptr<QApplication> app_;
  SettingsSandbox settings_;
};

// Saves what `widget` shows as screenshots/<name>.png in the build folder,
// at the size its contents ask for unless `as_shown`.
inline void SaveScreenshot(QWidget& widget, const std::string& name, bool as_shown = false) {
  const std::filesystem::path folder = BuildPath("screenshots");
  std::filesystem::create_directories(folder);
  if (!as_shown) widget.adjustSize();
  widget.grab().save(QString::fromStdString((folder / (name + ".png")).string()));
}

inline void ClickButton(QWidget& dialog, QDialogButtonBox::StandardButton which) {
  dialog.findChild<QDialogButtonBox*>()->button(which)->click();
}

}  // namespace lomund::test
