#include "lomund/platform/x11/frame_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "lomund/clock.h"
#include "lomund/frame_trace.h"
#include "lomund/log.h"
#include "cursor_overlay.h"
#include "damage_tracker.h"
#include "image_grabber.h"
#include "grab_pacer.h"
#include "window_pixmap.h"

namespace lomund::platform::x11 {
namespace {

using std::chrono::steady_clock;

// With the cursor drawn: how often its position is read while it rests, and
// how long after it last moved it is read at the frame rate.
constexpr auto kRestingCursorPoll = std::chrono::milliseconds(100);
constexpr auto kMovingCursorWindow = std::chrono::seconds(1);
// Without anything to wait for, the thread still looks in now and then.
constexpr int kIdleWaitMs = 1000;

bool IsGone(int error) { return error == XCB_WINDOW || error == XCB_DRAWABLE || error == XCB_PIXMAP; }

}  // namespace

struct FramePool::Impl {
  Impl(gfx::Device* device, std::shared_ptr<CaptureItem> item, std::chrono::nanoseconds interval)
      : device(device), item(std::move(item)), interval(interval), pacer(interval) {}

  gfx::Device* device;
  std::shared_ptr<CaptureItem> item;
  std::chrono::nanoseconds interval;  // between frames at the frame rate
  Connection connection;
  ImageGrabber grabber{connection};
  CursorOverlay cursor{connection};
  std::optional<WindowPixmap> window;  // for a window item
  FrameArrived handler;
  std::vector<std::unique_ptr<GrabBuffer>> buffers;
  std::size_t next_buffer = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<PoolFrame> pending;
  bool show_cursor = false;
  bool dirty = true;     // grab next whatever Damage says (new buffers)
  bool damaged = false;  // Damage reported a change since the last grab
  steady_clock::time_point change_seen{};       // when Damage first reported one
  steady_clock::time_point last_change_seen{};  // and when it last did
  bool rearmed = false;  // Damage cleared since, to hear of the next change
  GrabPacer pacer;
  steady_clock::time_point last_cursor_move{};
  DamageTracker damage{connection, item->is_window() ? item->window() : connection.root()};
  gfx::Rect cursor_drawn{};                // where the cursor was drawn on the last frame
  std::uint32_t cursor_picture_drawn = 0;  // and the serial of its picture
};

std::unique_ptr<FramePool> FramePool::CreateFreeThreaded(gfx::Device* device, std::shared_ptr<CaptureItem> item,
                                                        int buffers, std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t frame_rate) {
  return std::unique_ptr<FramePool>(new FramePool(device, std::move(item), buffers, width, height, frame_rate));
}

FramePool::FramePool(gfx::Device* device, std::shared_ptr<CaptureItem> item, int buffers, std::uint32_t width,
                     std::uint32_t height, std::uint32_t frame_rate)
    : impl_(std::make_unique<Impl>(device, std::move(item),
                                   std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(frame_rate, 1u))),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw X11Error("could not create an event");
  impl_->buffers.resize(static_cast<std::size_t>(std::max(buffers, 1)));
  Recreate(width, height);
  if (impl_->item->is_window()) impl_->window.emplace(impl_->connection, impl_->item->window());
}

FramePool::~FramePool() {
  Close();
  close(wake_fd_);
}

void FramePool::SetFrameArrived(FrameArrived handler) { impl_->handler = std::move(handler); }

void FramePool::StartCapture(bool show_cursor) {
  if (thread_.joinable()) return;
  impl_->show_cursor = show_cursor && impl_->cursor.available();
  if (impl_->show_cursor) impl_->cursor.Follow();
  thread_ = std::thread([this] { Run(); });
}

std::optional<PoolFrame> FramePool::TryGetNextFrame() { return std::exchange(impl_->pending, std::nullopt); }

void FramePool::Recreate(std::uint32_t width, std::uint32_t height) {
  impl_->width = width;
  impl_->height = height;
  for (std::unique_ptr<GrabBuffer>& buffer : impl_->buffers) {
    buffer.reset();
    if (width > 0 && height > 0) buffer = impl_->grabber.CreateBuffer(*impl_->device, width, height);
  }
  impl_->dirty = true;
}

void FramePool::Close() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void FramePool::Run() {
  pollfd fds[2] = {{impl_->connection.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    DrainEvents();
    if (poll(fds, 2, MillisecondsToWait()) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0 || xcb_connection_has_error(impl_->connection.get()) != 0) return;
    DrainEvents();
    const auto now = steady_clock::now();
    ListenForNextChange(now);
    if (now < GrabTime()) continue;
    try {
      CaptureOnce();
    } catch (const std::exception& e) {
      LOMUND_LOG_DEBUG("frame not delivered: {}", e.what());
    }
    impl_->pending.reset();
  }
}

void FramePool::DrainEvents() {
  Impl& s = *impl_;
  // Replies read on this connection may have queued events without waking
  // poll, so the queue is looked at as well as the socket.
  while (xcb_generic_event_t* event = xcb_poll_for_event(s.connection.get())) {
    // A new cursor picture is looked for at the frame rate, as a moving one.
    if (s.cursor.Notice(*event)) s.last_cursor_move = steady_clock::now();
    if (s.window) s.window->Notice(*event);
    const bool damage = (event->response_type & 0x7F) == s.damage.notify_event() && s.damage.available();
    std::free(event);
    if (!damage) continue;
    s.last_change_seen = steady_clock::now();
    if (!s.damaged) {
      s.damaged = true;
      s.change_seen = s.last_change_seen;
      frame_trace::Mark(frame_trace::Hop::kDamaged);
    }
  }
}

steady_clock::time_point FramePool::GrabTime() const {
  const Impl& s = *impl_;
  if (s.dirty || !s.damaged || !s.damage.available()) return s.pacer.Earliest();
  return s.pacer.GrabAt(s.change_seen, s.last_change_seen);
}

bool FramePool::ListensNearFramesTime() const {
  const Impl& s = *impl_;
  return s.damaged && !s.rearmed && s.damage.available() && s.pacer.KeepsChanging(s.change_seen);
}

void FramePool::ListenForNextChange(steady_clock::time_point now) {
  // Damage reports a change once until it is cleared: cleared a quarter
  // interval before the frame's time, it reports the first change from then.
  Impl& s = *impl_;
  if (!ListensNearFramesTime() || now < s.pacer.ListenFrom()) return;
  s.damage.Rearm();
  s.rearmed = true;
}

gfx::Rect FramePool::ChangedSinceLastFrame(const Rectangle& bounds, int origin_x, int origin_y) {
  // Damage speaks of the window, or of the root window for a monitor. A
  // cursor drawn in that moved or took another picture changes its old place
  // and its new one; one that stayed as it was changes nothing, since every
  // grab is whole and the cursor is drawn over it as before.
  Impl& s = *impl_;
  const gfx::Rect cursor = s.show_cursor ? s.cursor.Area(origin_x, origin_y) : gfx::Rect{};
  const std::uint32_t cursor_picture = s.cursor.picture_serial();
  gfx::Rect changed;
  if (cursor != s.cursor_drawn || cursor_picture != s.cursor_picture_drawn) {
    changed = gfx::Bounding(s.cursor_drawn, cursor);
  }
  s.cursor_drawn = cursor;
  s.cursor_picture_drawn = cursor_picture;
  const gfx::Rect damaged = s.damage.Changed();
  s.damage.Forget();
  if (s.dirty || !s.damage.available()) return gfx::kWholePicture;
  if (s.item->is_window()) return gfx::Bounding(changed, damaged);
  if (damaged == gfx::kWholePicture) return damaged;
  const auto on_picture = [](std::uint32_t at, int origin) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{at} - origin, 0));
  };
  const gfx::Rect on_monitor{on_picture(damaged.left, bounds.x), on_picture(damaged.top, bounds.y),
                             on_picture(damaged.right, bounds.x), on_picture(damaged.bottom, bounds.y)};
  return gfx::Bounding(changed, on_monitor.empty() ? gfx::Rect{} : on_monitor);
}

int FramePool::MillisecondsToWait() const {
  const Impl& s = *impl_;
  const auto now = steady_clock::now();
  const auto until = [&](steady_clock::time_point when) {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(when - now).count()));
  };
  if (ListensNearFramesTime()) return until(std::min(s.pacer.ListenFrom(), GrabTime()));
  if (s.dirty || s.damaged || !s.damage.available()) return until(GrabTime());
  if (s.show_cursor) {
    const bool moving = now - s.last_cursor_move < kMovingCursorWindow;
    return until(std::max(s.pacer.Earliest(), now + (moving ? s.interval : kRestingCursorPoll)));
  }
  return kIdleWaitMs;
}

bool FramePool::CursorMoved(steady_clock::time_point now) {
  if (!impl_->cursor.Collect()) return false;
  impl_->last_cursor_move = now;
  return true;
}

void FramePool::CaptureOnce() {
  Impl& s = *impl_;
  if (s.item->closed()) return;
  const auto now = steady_clock::now();
  // The cursor is read in the grab's round trip; on its own first only when
  // nothing else calls for a grab, to learn whether it moved.
  if (s.show_cursor) s.cursor.Ask();
  if (!s.dirty && !s.damaged && s.damage.available() && !CursorMoved(now)) return;
  // Cleared before the grab, so that drawing during it is reported again.
  s.damage.Ask();
  s.damaged = false;
  s.rearmed = false;
  s.pacer.Grabbed(now);
  int error = s.window ? s.window->Prepare() : 0;
  const Rectangle bounds = s.window ? s.window->Bounds() : s.item->Bounds();
  PoolFrame frame{bounds.width, bounds.height, nullptr, 0};
  if (error == 0 && bounds.width != 0 && bounds.height != 0 && bounds.width == s.width && bounds.height == s.height &&
      s.buffers[s.next_buffer]) {
    GrabBuffer& buffer = *s.buffers[s.next_buffer];
    const xcb_drawable_t drawable = s.window ? s.window->pixmap() : s.connection.root();
    const ImageGrabber::Pending read = s.grabber.Ask(drawable, bounds.x, bounds.y, buffer);
    if (s.window && s.show_cursor) s.window->AskOrigin();
    CursorMoved(now);
    if (s.window) s.window->CollectOrigin();
    error = s.grabber.Collect(read);
    if (error == 0) {
      const int origin_x = s.window ? s.window->origin_x() : bounds.x;
      const int origin_y = s.window ? s.window->origin_y() : bounds.y;
      if (s.show_cursor) s.cursor.Draw(buffer.texture(), origin_x, origin_y);
      frame.texture = &buffer.texture();
      frame.changed = ChangedSinceLastFrame(bounds, origin_x, origin_y);
      s.next_buffer = (s.next_buffer + 1) % s.buffers.size();
    } else if (s.window) {
      s.window->Drop();  // named before a resize that came meanwhile
    }
  }
  CursorMoved(now);  // read for a grab not made
  if (error != 0) {
    // An unmapped window gives BadMatch and simply no frame; a gone one
    // closes the item. A window mapped again reports damage.
    if (IsGone(error)) s.item->MarkClosed();
    return;
  }
  if (bounds.width == 0 || bounds.height == 0) return;
  s.dirty = false;
  // The picture is what the server held as the request reached it: it is
  // timed, and places the pacer's grid, by when the grab began.
  s.pacer.Delivered(now);
  frame.timestamp = Steady100ns(now);
  frame_trace::Mark(frame_trace::Hop::kGrabbed, frame.timestamp);
  s.pending = frame;
  if (s.handler) s.handler(*this);
}

}  // namespace lomund::platform::x11
