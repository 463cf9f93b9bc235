#pragma once
// "Share a screen or a window": the monitors and windows as large icons with
// live thumbnails, kept current while the dialog is open. In a Wayland
// session the screens and the desktop's own windows come through the
// desktop's portal: an entry for each kind of source it offers ("A
// screen…", "A window…", and "Share the same again" after a choice it let
// us keep) stands for the desktop's chooser; the XWayland windows are listed
// as on X11.

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lomund/platform/portal/screen_cast.h"
#include "lomund/session/sharing.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;
template <typename T>
class QFutureWatcher;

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
// The portal's entries: the source kinds to ask for (0 on every other entry),
// and whether the entry restores the last choice.
inline constexpr int kPortalTypesRole = 261;
inline constexpr int kRestoreRole = 262;

// XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set.
bool IsWaylandSession();

class PickerDialog : public QDialog {
  Q_OBJECT

 public:
  // Asks which source kinds the desktop's portal offers (it may take
  // seconds, or not answer at all).
  using SourceTypesQuery = std::function<std::uint32_t()>;

  // `query_source_types` stands in for the portal in tests; empty: the real
  // one. It is asked, in a Wayland session only, on a worker of the
  // application's thread pool, which the application waits for when it
  // ends; the answer comes back to this dialog, and is dropped when the
  // dialog has gone first.
  explicit PickerDialog(QWidget* parent, SourceTypesQuery query_source_types = {});
  ~PickerDialog() override;
  const std::optional<session::ShareTarget>& chosen() const { return chosen_; }
  // A portal entry was chosen: what to ask the desktop for.
  const std::optional<platform::portal::StartOptions>& portal_chosen() const { return portal_chosen_; }

 private slots:
  void RefreshList();
  void RefreshPreviews();
  void SelectionChanged();
  void Accept();

 private:
  QListWidgetItem* FindItem(bool is_monitor, std::uint64_t handle) const;
  QListWidgetItem* SelectedItem() const;
  QListWidgetItem* AddItem(bool is_monitor, std::uint64_t handle, int row);
  // Once the portal has said which source kinds it has.
  void AddPortalItems(std::uint32_t types);
  void AddPortalItem(const QString& text, std::uint32_t types, bool restore, int row);

  QListWidget* list_;
  QLabel* hint_;
  QPushButton* share_;
  QTimer* preview_timer_;
  QTimer* list_timer_;
  std::optional<session::ShareTarget> chosen_;
  std::optional<platform::portal::StartOptions> portal_chosen_;
  QSize preview_size_{256, 144};
  QSize item_size_{272, 202};
  // The thumbnails' own X connection and its grabber; null without a display.
  std::unique_ptr<platform::x11::Connection> connection_;
  std::unique_ptr<platform::x11::PreviewGrabber> grabber_;
  const bool wayland_;
  // The portal's source kinds, asked off the GUI thread; null on X11.
  QFutureWatcher<std::uint32_t>* source_types_ = nullptr;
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
