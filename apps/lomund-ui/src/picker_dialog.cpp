/*
 * Lists the screens and windows that can be captured as icon items with live thumbnails; on
 * Wayland it also lists portal entries that leave the choice to the desktop. Each item keeps its
 * kind, handle, label and process id in item data roles, and portal items are the only ones with a
 * nonzero kPortalTypesRole. A 2 s timer runs RefreshList, which re-enumerates and matches existing
 * items by kind and handle. A 333 ms timer runs RefreshPreviews, which grabs thumbnails through an
 * X11 grabber that exists only when an X connection opened. Accept turns the selected item into
 * either chosen_, a direct capture target, or portal_chosen_, the portal's start options, and then
 * closes the dialog.
 */
#include "lomund/ui/picker_dialog.h"

#include <QDialogButtonBox>
#include <QFutureWatcher>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "lomund/capture/capturable.h"
#include "lomund/log.h"
#include "lomund/platform/x11/connection.h"
#include "lomund/platform/x11/preview_grab.h"
#include "lomund/ui/screen_cast_memory.h"
#include "average_down.h"

namespace lomund::ui {
namespace {

// The 2 px border is transparent until the item is hovered or selected, so highlighting an item
// does not shift its layout.
constexpr char kListStyle[] =
    "QListWidget::item {  border: 2px solid transparent;  border-radius: 6px;}"
    "QListWidget::item:hover {  border-color: palette(mid);}"
    "QListWidget::item:selected {  border-color: palette(highlight);  background: palette(highlight);  color: "
    "palette(highlighted-text);}";

namespace portal = platform::portal;

// What goes out as sound with a whole screen, and with anything the portal
// gives (its sources carry no process).
QString WholeDeviceSound() {
  // SelectionChanged adds this sentence to every hint except the one for a single X11 window.
  return PickerDialog::tr("Sound is everything the computer plays, voice chat included.");
}

QPixmap PlaceholderPixmap(QSize size, const QString& text) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  // A faint dashed frame, which marks a tile that has no real picture.
  QPen pen(QColor(128, 128, 128, 144), 1.0, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin);
  painter.setPen(pen);
  // Insetting by half a pixel puts the 1 px line on pixel centres, inside the pixmap's edge.
  painter.drawRect(QRectF(pixmap.rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  painter.setPen(QColor(144, 144, 144));
  painter.drawText(pixmap.rect(), Qt::AlignCenter | Qt::TextWordWrap, text);
  painter.end();
  return pixmap;
}

// AddItem never sets this role, so its items read as 0 here, while each portal item carries its
// nonzero kind mask.
bool IsPortalItem(const QListWidgetItem& item) { return item.data(kPortalTypesRole).toUInt() != 0; }

// The capture layer's opaque handle is kept as a number so it fits in a QVariant. Accept and the
// grabbers later narrow it to a 32-bit X id.
std::uint64_t HandleNumber(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// The grabber's pixels as an image, without a copy: valid until its next grab.
QImage WrapPixels(const std::optional<platform::x11::PreviewPixels>& pixels) {
  if (!pixels) return {};
  // The QImage points at the grabber's buffer and copies nothing. Each pixel is 4 bytes, so a row
  // is width*4 bytes, and Format_RGB32 reads them as B, G, R, X on a little-endian machine.
  return QImage(pixels->bgrx, static_cast<int>(pixels->width), static_cast<int>(pixels->height),
                static_cast<qsizetype>(pixels->width) * 4, QImage::Format_RGB32);
}

// The thumbnail of a picture that lives only until the next grab: always a
// copy of its own, also when no scaling was needed.
QImage ThumbnailOf(const QImage& grabbed, QSize size) {
  QImage thumbnail = ScalePreview(grabbed, size);
  // ScalePreview can hand back an image that shares the grabbed buffer, for example when no
  // resizing was needed. Comparing the bits catches that case, and copy() gives the thumbnail its
  // own memory before the next grab overwrites the buffer.
  if (!thumbnail.isNull() && thumbnail.constBits() == grabbed.constBits()) thumbnail = thumbnail.copy();
  return thumbnail;
}

std::unique_ptr<platform::x11::Connection> OpenConnection() {
  // Without an X connection grabber_ stays null, both Grab functions return an empty image, and
  // every tile keeps the "No preview" placeholder.
  try {
    return std::make_unique<platform::x11::Connection>();
  } catch (const platform::x11::X11Error& error) {
    LOMUND_LOG_DEBUG("no previews: {}", error.what());
    return nullptr;
  }
}

}  // namespace

QPixmap NoPreviewPixmap(QSize size) {
  // Only one size is cached: asking for another size repaints and replaces it. The cache is
  // static, so this must be called from the GUI thread.
  static QPixmap cached;
  if (cached.size() == size) return cached;
  cached = PlaceholderPixmap(size, QObject::tr("No preview"));
  return cached;
}

bool IsWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // Either hint counts as Wayland: the session type "wayland", or a WAYLAND_DISPLAY that is set
  // and not empty.
  return (type != nullptr && std::string_view(type) == "wayland") || (display != nullptr && *display != '\0');
}

QImage ScalePreview(const QImage& image, QSize size) {
  if (image.isNull()) return {};
  // For example, 1920x1080 fitted into 256x160 becomes 256x144. A very thin image such as 4000x1
  // would fit to 256x0, and expandedTo raises that to 256x1 so the result is never empty.
  const QSize fitted = image.size().scaled(size, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  // Here 1920 is at least 512 and 1080 is at least 288, so the image counts as large. Smaller
  // reductions, and any enlargement, take the smooth scaled() path below.
  const bool large = image.width() >= 2 * fitted.width() && image.height() >= 2 * fitted.height();
  // AverageDown is used only for large RGB32 images, which is the format WrapPixels produces.
  if (large && image.format() == QImage::Format_RGB32) return AverageDown(image, fitted);
  return image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// An image whose sampled pixels all match, for example a window that is all black, counts as blank
// just like a null image. Sampling every 4th pixel in each direction keeps this cheap on each
// tick.
bool IsBlankPreview(const QImage& image) {
  if (image.isNull()) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

QImage GrabMonitorPreview(platform::x11::PreviewGrabber* grabber, std::uint64_t handle, QSize size) {
  // A missing grabber or a zero handle gives an empty image, which IsBlankPreview then treats as
  // blank.
  if (grabber == nullptr || handle == 0) return {};
  return ThumbnailOf(WrapPixels(grabber->GrabMonitor(static_cast<xcb_atom_t>(handle))), size);
}

QImage GrabWindowPreview(platform::x11::PreviewGrabber* grabber, std::uint64_t handle, QSize size) {
  if (grabber == nullptr || handle == 0) return {};
  return ThumbnailOf(WrapPixels(grabber->GrabWindow(static_cast<xcb_window_t>(handle))), size);
}

PickerDialog::PickerDialog(QWidget* parent, SourceTypesQuery query_source_types)
    : QDialog(parent),
      list_(new QListWidget(this)),
      hint_(new QLabel(this)),
      share_(new QPushButton(tr("Share"))),
      preview_timer_(new QTimer(this)),
      list_timer_(new QTimer(this)),
      connection_(OpenConnection()),
      grabber_(connection_ ? std::make_unique<platform::x11::PreviewGrabber>(*connection_) : nullptr),
      wayland_(IsWaylandSession()) {
  setWindowTitle(tr("Share a screen or a window"));
  setMinimumSize(760, 580);

  list_->setViewMode(QListView::IconMode);
  list_->setIconSize(preview_size_);
  // The grid cell is 12 px larger than each item, which leaves a gap between tiles.
  list_->setGridSize(item_size_ + QSize(12, 12));
  list_->setResizeMode(QListView::Adjust);
  list_->setMovement(QListView::Static);
  list_->setWordWrap(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectItems);
  list_->setFocusPolicy(Qt::StrongFocus);
  list_->setStyleSheet(kListStyle);

  hint_->setWordWrap(true);
  hint_->setTextFormat(Qt::PlainText);
  hint_->setMinimumHeight(40);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  buttons->addButton(share_, QDialogButtonBox::AcceptRole);
  share_->setEnabled(false);
  // Share is not made the default button, so it does not take the Enter key for itself.
  share_->setAutoDefault(false);
  share_->setDefault(false);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_, 1);
  layout->addWidget(hint_);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(share_, &QPushButton::clicked, this, &PickerDialog::Accept);
  connect(list_, &QListWidget::itemSelectionChanged, this, &PickerDialog::SelectionChanged);
  connect(list_, &QListWidget::itemDoubleClicked, this, &PickerDialog::Accept);

  // The list is filled before the timers start, so the dialog opens with its entries rather than
  // waiting 2 s.
  RefreshList();
  RefreshPreviews();
  // Clearing the current item and the selection makes sure nothing starts out chosen, so Share
  // stays disabled until the user picks.
  list_->setCurrentItem(nullptr);
  list_->clearSelection();
  list_->setFocus();

  connect(preview_timer_, &QTimer::timeout, this, &PickerDialog::RefreshPreviews);
  preview_timer_->start(333);
  connect(list_timer_, &QTimer::timeout, this, &PickerDialog::RefreshList);
  list_timer_->start(2000);

  if (!wayland_) return;
  // The portal may take seconds to answer, or never come up: the worker
  // belongs to the application's pool, not to this dialog, and its answer
  // reaches the dialog only while the watcher, a child of it, lives.
  if (!query_source_types) query_source_types = &portal::AvailableSourceTypes;
  source_types_ = new QFutureWatcher<std::uint32_t>(this);
  // finished is delivered on the GUI thread, so AddPortalItems can touch the list directly.
  connect(source_types_, &QFutureWatcher<std::uint32_t>::finished, this,
          [this] { AddPortalItems(source_types_->result()); });
  source_types_->setFuture(QtConcurrent::run(std::move(query_source_types)));
}

void PickerDialog::AddPortalItems(std::uint32_t types) {
  LOMUND_LOG_INFO("the desktop's portal offers source kinds {:#x}", types);
  // Portal items go at the top, in this order. row counts only the items that are actually added.
  int row = 0;
  const std::optional<ScreenCastMemory> kept = LoadScreenCastMemory();
  // The "same again" entry appears only when every kind in the memory is still offered. If the
  // memory holds screen|window but the portal offers only screens, the AND leaves only the screen
  // bit, which does not match, so the entry is left out.
  if (kept && (kept->types & types) == kept->types) AddPortalItem(tr("Share the same again"), kept->types, true, row++);
  if ((types & portal::kMonitorSource) != 0) AddPortalItem(tr("A screen…"), portal::kMonitorSource, false, row++);
  if ((types & portal::kWindowSource) != 0) AddPortalItem(tr("A window…"), portal::kWindowSource, false, row++);
}

void PickerDialog::AddPortalItem(const QString& text, std::uint32_t types, bool restore, int row) {
  auto* item = new QListWidgetItem;
  // The nonzero mask is what IsPortalItem checks for, so the refresh, preview and lookup loops
  // skip these items.
  item->setData(kPortalTypesRole, types);
  item->setData(kRestoreRole, restore);
  item->setSizeHint(item_size_);
  item->setIcon(PlaceholderPixmap(preview_size_, restore ? tr("As last time") : tr("Your desktop asks which")));
  item->setText(text + "\n" + (restore ? tr("What you chose last time") : tr("Chosen in your desktop's window")));
  item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
  list_->insertItem(row, item);
}

PickerDialog::~PickerDialog() = default;

QListWidgetItem* PickerDialog::AddItem(bool is_monitor, std::uint64_t handle, int row) {
  auto* item = new QListWidgetItem;
  item->setData(kIsMonitorRole, is_monitor);
  item->setData(kHandleRole, QVariant::fromValue<qulonglong>(handle));
  item->setSizeHint(item_size_);
  // Each new item shows the placeholder until a preview grab gives it a real picture.
  item->setIcon(NoPreviewPixmap(preview_size_));
  list_->insertItem(row, item);
  return item;
}

void PickerDialog::RefreshList() {
  // This collects the handles found in this pass, so items whose handle is no longer listed can be
  // removed afterwards.
  std::set<std::uint64_t> seen;
  int row = 0;
  // On Wayland the X root is XWayland's, which cannot be captured: screens
  // come through the portal.
  const std::vector<capture::CapturableMonitor> monitors =
      wayland_ ? std::vector<capture::CapturableMonitor>{} : capture::EnumerateMonitors();
  for (const capture::CapturableMonitor& monitor : monitors) {
    const std::uint64_t handle = HandleNumber(monitor.handle);
    seen.insert(handle);
    QListWidgetItem* item = FindItem(true, handle);
    // New screens go in at their enumeration position among the screens at the top, while new
    // windows go at the end of the list.
    if (item == nullptr) item = AddItem(true, handle, row);
    const QString name = QString::fromStdString(monitor.name);
    item->setData(kLabelRole, name);
    item->setText(name + "\n" + (monitor.primary ? tr("Whole screen - primary") : tr("Whole screen")));
    item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
    ++row;
  }
  for (const capture::CapturableWindow& window : capture::EnumerateWindows()) {
    const std::uint64_t handle = HandleNumber(window.handle);
    seen.insert(handle);
    QListWidgetItem* item = FindItem(false, handle);
    if (item == nullptr) item = AddItem(false, handle, list_->count());
    const QString title = QString::fromStdString(window.title);
    item->setData(kLabelRole, title);
    item->setData(kProcessIdRole, static_cast<uint>(window.pid));
    item->setText(title + "\n" + QString::fromStdString(window.process));
    item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
  // Taking out the selected item moves the selection to a neighbour without
  // telling: the choice is gone, so nothing is selected.
  bool removed_selected = false;
  // The loop walks backwards so that taking an item out does not shift the indices still to be
  // visited.
  for (int i = list_->count() - 1; i >= 0; --i) {
    if (IsPortalItem(*list_->item(i))) continue;
    // seen holds handles only, so an item stays if its handle was found in this pass, whether as a
    // screen or as a window.
    if (seen.contains(list_->item(i)->data(kHandleRole).toULongLong())) continue;
    removed_selected = removed_selected || list_->item(i)->isSelected();
    // takeItem gives up the list's ownership, so the item has to be deleted here.
    delete list_->takeItem(i);
  }
  if (!removed_selected) return;
  list_->setCurrentItem(nullptr);
  list_->clearSelection();
  SelectionChanged();
}

void PickerDialog::RefreshPreviews() {
  // Nothing is grabbed while the dialog is hidden or the list is empty.
  if (!isVisible() || list_->count() == 0) return;
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    if (IsPortalItem(*item)) continue;
    const std::uint64_t handle = item->data(kHandleRole).toULongLong();
    const QImage preview = item->data(kIsMonitorRole).toBool()
                               ? GrabMonitorPreview(grabber_.get(), handle, preview_size_)
                               : GrabWindowPreview(grabber_.get(), handle, preview_size_);
    if (IsBlankPreview(preview)) {
      // An empty tool tip means the placeholder has not been set since the last good preview. This
      // sets it once, rather than on every tick that the source stays blank.
      if (item->toolTip().isEmpty()) {
        item->setIcon(NoPreviewPixmap(preview_size_));
        item->setToolTip(tr("No preview, but sharing it should still work"));
      }
      continue;
    }
    item->setIcon(QPixmap::fromImage(preview));
    // Clearing the tool tip lets the next blank grab put the placeholder back.
    item->setToolTip(QString());
  }
}

void PickerDialog::SelectionChanged() {
  const QListWidgetItem* item = SelectedItem();
  // Share is enabled exactly when an item is selected.
  share_->setEnabled(item != nullptr);
  if (item == nullptr) {
    hint_->setText(tr("Choose a screen or a window to share."));
  } else if (item->data(kRestoreRole).toBool()) {
    hint_->setText(tr("Shares what you chose in your desktop last time, without asking again where your desktop "
                      "allows it.") +
                   " " + WholeDeviceSound());
  } else if (item->data(kPortalTypesRole).toUInt() == portal::kMonitorSource) {
    hint_->setText(tr("Your desktop asks which screen. Everything on it goes out, including notifications that pop "
                      "up later.") +
                   " " + WholeDeviceSound());
  } else if (item->data(kPortalTypesRole).toUInt() == portal::kWindowSource) {
    hint_->setText(tr("Your desktop asks which window. Only that window goes out.") + " " +
                   WholeDeviceSound());
  } else if (item->data(kIsMonitorRole).toBool()) {
    hint_->setText(tr("Everything on this screen goes out, including notifications that pop up later.") + " " +
                   WholeDeviceSound());
  } else {
    // Only the X11 window case leaves out WholeDeviceSound, because its sound is limited to the
    // window's process.
    hint_->setText(tr("Only this window goes out, and only its sound."));
  }
}

void PickerDialog::Accept() {
  const QListWidgetItem* item = SelectedItem();
  if (item == nullptr) return;
  if (IsPortalItem(*item)) {
    portal::StartOptions options;
    options.types = item->data(kPortalTypesRole).toUInt();
    const std::optional<ScreenCastMemory> kept = LoadScreenCastMemory();
    // The restore token is used only for the "same again" item and only if the memory still loads.
    // Otherwise the portal starts fresh with the same kinds.
    if (item->data(kRestoreRole).toBool() && kept) options.restore_token = kept->restore_token;
    portal_chosen_ = std::move(options);
    // For portal items chosen_ is not set, so the caller learns which path was taken from which of
    // the two results holds a value.
    accept();
    return;
  }
  session::ShareTarget picked;
  picked.target.show_border = true;
  picked.target.show_cursor = true;
  picked.label = item->data(kLabelRole).toString().toStdString();
  const std::uint64_t handle = item->data(kHandleRole).toULongLong();
  if (item->data(kIsMonitorRole).toBool()) {
    picked.target.kind = capture::CaptureTarget::Kind::Monitor;
    // The handle came from HandleNumber and is narrowed back to the 32-bit X id.
    picked.target.monitor = capture::MonitorHandle(static_cast<std::uint32_t>(handle));
    // A whole screen takes the whole device's sound. A window instead records its process id so
    // that only its sound goes out.
    picked.whole_device_audio = true;
  } else {
    picked.target.kind = capture::CaptureTarget::Kind::Window;
    picked.target.window = capture::WindowHandle(static_cast<std::uint32_t>(handle));
    picked.process_id = item->data(kProcessIdRole).toUInt();
  }
  chosen_ = std::move(picked);
  accept();
}

// This is a linear search that skips portal items, and it matches an item only when both the kind
// and the handle agree.
QListWidgetItem* PickerDialog::FindItem(bool is_monitor, std::uint64_t handle) const {
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    if (IsPortalItem(*item)) continue;
    if (item->data(kIsMonitorRole).toBool() == is_monitor && item->data(kHandleRole).toULongLong() == handle) return item;
  }
  return nullptr;
}

QListWidgetItem* PickerDialog::SelectedItem() const {
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  // The list allows only single selection, so there is at most one selected item.
  return selected.isEmpty() ? nullptr : selected.first();
}

}  // namespace lomund::ui
