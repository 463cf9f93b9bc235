/*
 * Keeps a Composite pixmap name for one window and tracks where the window lies on the root.
 * Notice reads structure events: it drops the pixmap when the window's size, border, mapping or
 * parent changes or the window is destroyed, and it marks any move. Prepare names a new pixmap
 * only when none is kept. AskOrigin and CollectOrigin split one TranslateCoordinates round trip,
 * so that the wait can be shared with other requests.
 */
#include "window_pixmap.h"

#include <xcb/composite.h>

#include <utility>

namespace lomund::platform::x11 {
namespace {

// Windows nest a few deep under a window manager; a deeper chain is not
// followed further.
constexpr int kMaxAncestors = 16;

void SelectStructure(Connection& connection, xcb_window_t window) {
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // Sets this client's whole event mask on that window, replacing anything else it had selected
  // there.
  xcb_change_window_attributes(connection.get(), window, XCB_CW_EVENT_MASK, &mask);
}

}  // namespace

WindowPixmap::WindowPixmap(Connection& connection, xcb_window_t window) : connection_(connection), window_(window) {
  SelectStructure(connection_, window_);
}

WindowPixmap::~WindowPixmap() {
  // A pending origin reply that will never be collected is discarded.
  if (origin_asked_) xcb_discard_reply(connection_.get(), origin_asked_->sequence);
  Drop();
}

void WindowPixmap::Notice(const xcb_generic_event_t& event) {
  // The top bit marks an event sent by another client; masking it off lets such events be handled
  // too.
  switch (event.response_type & 0x7F) {
    case XCB_CONFIGURE_NOTIFY: {
      const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      moved_ = true;
      // Configure events of ancestors arrive here too; they only move the window, while a new size
      // or border width of the window itself needs a new pixmap.
      if (configure.window == window_ &&
          (configure.width != width_ || configure.height != height_ || configure.border_width != border_)) {
        Drop();
      }
      break;
    }
    case XCB_GRAVITY_NOTIFY:
      moved_ = true;
      break;
    case XCB_REPARENT_NOTIFY:
      // A new parent means a new chain of ancestors, which the next Prepare watches afresh.
      ancestors_watched_ = false;
      [[fallthrough]];
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_DESTROY_NOTIFY:
      moved_ = true;
      Drop();
      break;
    default:
      break;
  }
}

int WindowPixmap::Prepare() {
  if (!ancestors_watched_) WatchAncestors();
  if (pixmap_ != XCB_NONE) return 0;
  xcb_connection_t* c = connection_.get();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  const xcb_void_cookie_t name = xcb_composite_name_window_pixmap_checked(c, window_, pixmap);
  // Both requests go out before either is waited on, so naming costs one round trip.
  const xcb_get_geometry_cookie_t geometry_asked = xcb_get_geometry(c, window_);
  Reply<xcb_generic_error_t> name_error(xcb_request_check(c, name));
  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_asked, &raw_error));
  Reply<xcb_generic_error_t> geometry_error(raw_error);
  if (name_error) return name_error->error_code;
  if (!geometry) {
    xcb_free_pixmap(c, pixmap);
    // A failed geometry query gives its own error code, or XCB_WINDOW when none came back.
    return geometry_error ? geometry_error->error_code : XCB_WINDOW;
  }
  pixmap_ = pixmap;
  width_ = geometry->width;
  height_ = geometry->height;
  border_ = geometry->border_width;
  return 0;
}

Rectangle WindowPixmap::Bounds() const {
  if (pixmap_ == XCB_NONE) return {};
  return {0, 0, width_, height_};
}

void WindowPixmap::Drop() {
  if (pixmap_ == XCB_NONE) return;
  xcb_free_pixmap(connection_.get(), std::exchange(pixmap_, XCB_NONE));
}

void WindowPixmap::AskOrigin() {
  if (!moved_ || origin_asked_) return;
  origin_asked_ = xcb_translate_coordinates(connection_.get(), window_, connection_.root(), 0, 0);
  moved_ = false;
}

void WindowPixmap::CollectOrigin() {
  if (!origin_asked_) return;
  Reply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(connection_.get(), *std::exchange(origin_asked_, std::nullopt), nullptr));
  origin_x_ = at ? at->dst_x : 0;
  origin_y_ = at ? at->dst_y : 0;
  // A failed answer leaves the origin at 0, 0 and makes the next AskOrigin ask again.
  if (!at) moved_ = true;
}

void WindowPixmap::WatchAncestors() {
  // A window lying in another is reparented again, and its events say so:
  // the chain is followed afresh then.
  ancestors_watched_ = true;
  xcb_connection_t* c = connection_.get();
  xcb_window_t window = window_;
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    // Stops at a top-level window, whose parent is the root, or when the query fails.
    if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == tree->root) return;
    window = tree->parent;
    SelectStructure(connection_, window);
  }
}

}  // namespace lomund::platform::x11
