#pragma once
// "Share a screen or a window": the monitors and windows as large icons with
// live thumbnails, kept current while the dialog is open.

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lomund/session/sharing.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;

namespace lomund::platform::x11 {
class Connection;
class PreviewGrabber;
}

namespace lomund::ui {

// Item data roles of the list.
inline constexpr int kIsMonitorRole = 257;
inline constexpr int kHandleRole = 258;
inline constexpr int kProcessIdRole = 259;
inline constexpr int kLabelRole = 260;

class PickerDialog : public QDialog {
  Q_OBJECT

 public:
  explicit PickerDialog(QWidget* parent);
  ~PickerDialog() override;
  const std::optional<session::ShareTarget>& chosen() const { return chosen_; }

 private slots:
  void RefreshList();
  void RefreshPreviews();
  void SelectionChanged();
  void Accept();

 private:
  QListWidgetItem* FindItem(bool is_monitor, std::uint64_t handle) const;
  QListWidgetItem* SelectedItem() const;
  QListWidgetItem* AddItem(bool is_monitor, std::uint64_t handle, int row);

  QListWidget* list_;
  QLabel* hint_;
  QPushButton* share_;
  QTimer* preview_timer_;
  QTimer* list_timer_;
  std::optional<session::ShareTarget> chosen_;
  QSize preview_size_{256, 144};
  QSize item_size_{272, 202};
  // The thumbnails' own X connection and its grabber; null without a display.
  std::unique_ptr<platform::x11::Connection> connection_;
  std::unique_ptr<platform::x11::PreviewGrabber> grabber_;
};

// The picker's pieces, exposed for tests.
// The "No preview" placeholder of that size.
QPixmap NoPreviewPixmap(QSize size);
// Scaled to fit `size`, keeping the aspect ratio, smoothly; a null image stays
// null.
QImage ScalePreview(const QImage& image, QSize size);
// True for a null image or one whose pixels on the 4-pixel grid all equal
// the one at (0, 0).
bool IsBlankPreview(const QImage& image);
// Thumbnails of a monitor (its RandR name atom) and of a window (its XID);
// null when they cannot be read.
QImage GrabMonitorPreview(platform::x11::PreviewGrabber* grabber, std::uint64_t handle, QSize size);
QImage GrabWindowPreview(platform::x11::PreviewGrabber* grabber, std::uint64_t handle, QSize size);

}  // namespace lomund::ui
