/*
 * Watches one capture target on its own X connection. The constructor checks that the window or
 * monitor exists, subscribes to the window's destruction or records the monitor's rectangle, and
 * then starts Watch on a thread. That thread polls the connection and an eventfd, and turns a
 * DestroyNotify for the window, or a monitor FindMonitor no longer finds, into MarkClosed. The
 * destructor signals the eventfd so the thread stops before the descriptor is closed.
 */
#include "lomund/platform/x11/capture_item.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>

#include "lomund/platform/x11/monitors.h"

namespace lomund::platform::x11 {

std::shared_ptr<CaptureItem> CaptureItem::ForWindow(xcb_window_t window) {
  return std::shared_ptr<CaptureItem>(new CaptureItem(window, XCB_ATOM_NONE));
}

std::shared_ptr<CaptureItem> CaptureItem::ForMonitor(xcb_atom_t monitor) {
  return std::shared_ptr<CaptureItem>(new CaptureItem(XCB_WINDOW_NONE, monitor));
}

CaptureItem::CaptureItem(xcb_window_t window, xcb_atom_t monitor) : window_(window), monitor_(monitor) {
  xcb_connection_t* c = connection_.get();
  if (is_window()) {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // The checked request turns a missing window into an error here; the structure-notify mask is
    // what delivers the DestroyNotify that Watch looks for.
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)));
    if (error) throw X11Error("that window no longer exists");
    if (!connection_.Has(&xcb_composite_id)) throw X11Error("the X server lacks Composite");
    Reply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  } else {
    auto facts = FindMonitor(connection_, monitor_);
    if (!facts) throw X11Error("that monitor no longer exists");
    monitor_bounds_ = {facts->x, facts->y, facts->width, facts->height};
  }
  xcb_flush(c);
  // The eventfd only wakes Watch's poll; the thread is started last, so every field it reads is
  // already set.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw X11Error("could not create an event");
  thread_ = std::thread([this] { Watch(); });
}

CaptureItem::~CaptureItem() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(wake_fd_);
  // Disconnecting undoes the redirection.
}

Rectangle CaptureItem::Bounds() {
  // Once closed, the item reports zero size without asking the server.
  if (closed_.load()) return {};
  if (!is_window()) {
    std::lock_guard lock(mutex_);
    return monitor_bounds_;
  }
  xcb_connection_t* c = connection_.get();
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
  if (!geometry) return {};
  return {geometry->x, geometry->y, geometry->width, geometry->height};
}

void CaptureItem::SetClosedHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void CaptureItem::MarkClosed() {
  // The exchange lets only the first caller through, so the handler runs at most once even when
  // Watch and a reader both find the target gone. Running it under the mutex is why
  // SetClosedHandler waits for a running call.
  if (closed_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  if (handler_) handler_();
}

bool CaptureItem::MonitorPresent() {
  auto facts = FindMonitor(connection_, monitor_);
  if (!facts) return false;
  std::lock_guard lock(mutex_);
  monitor_bounds_ = {facts->x, facts->y, facts->width, facts->height};
  return true;
}

void CaptureItem::Watch() {
  pollfd fds[2] = {{connection_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    // Another thread waiting for a reply may have queued events without
    // waking this poll, so the queue is looked at every 200 ms as well. A
    // monitor is looked for each time: removing one (xrandr --delmonitor)
    // sends no event.
    if (poll(fds, 2, 200) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) return;
    if (xcb_connection_has_error(connection_.get()) != 0) return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
      // Wrapping each event frees it on every path through the loop.
      Reply<xcb_generic_event_t> owned(event);
      if ((event->response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
          reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_) {
        MarkClosed();
      }
    }
    if (!is_window() && !closed_.load() && !MonitorPresent()) MarkClosed();
  }
}

}  // namespace lomund::platform::x11
