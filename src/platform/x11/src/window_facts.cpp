/*
 * Collects facts about top-level windows for a window list, topmost first: visibility, size,
 * minimised, tool-window and other-desktop marks, title and process id. StackingOrder picks the
 * windows; ListTopLevelWindows then sends every request for every window before reading any reply,
 * and reads the replies back in the same order, so the whole list costs few waits. ReadWindowTitle
 * and WindowExists answer a single question each.
 */
#include "lomund/platform/x11/window_facts.h"

#include <xcb/res.h>

#include <algorithm>

namespace lomund::platform::x11 {
namespace {

constexpr std::uint32_t kIconicState = 3;         // WM_STATE IconicState
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;  // _NET_WM_DESKTOP "sticky"
constexpr std::uint32_t kMaxTitleLongs = 1024;      // 4 KiB of title

// Bytes below 0x80 stay as they are; each higher byte becomes two, so 0xE9 becomes 0xC3 0xA9.
std::string Latin1ToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// An absent property holds nothing, so the answer is false.
bool Contains(const std::optional<std::vector<std::uint32_t>>& items, xcb_atom_t atom) {
  return items && std::find(items->begin(), items->end(), atom) != items->end();
}

std::vector<xcb_window_t> StackingOrder(Connection& connection) {
  // The window manager's list is used first; when it is absent or empty, the root's children from
  // QueryTree stand in, and these also include windows no manager handles.
  auto stacking = Cardinals(connection, RequestProperty(connection, connection.root(),
                                                        connection.Atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW));
  std::vector<xcb_window_t> windows;
  if (stacking && !stacking->empty()) {
    windows.assign(stacking->begin(), stacking->end());
  } else {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection.get(), xcb_query_tree(connection.get(), connection.root()), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
  }
  std::reverse(windows.begin(), windows.end());  // both lists run bottom to top
  return windows;
}

// The cookies of one window's requests, kept so the replies are read only after every request has
// gone out.
struct Requests {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_get_property_cookie_t wm_state, net_state, type, desktop, net_name, name, net_pid;
  xcb_res_query_client_ids_cookie_t client_ids;
};

// Asks the X-Resource extension for the process id of the client owning the window; 0 when the
// reply is missing or carries no local pid value.
std::uint32_t ClientPid(Connection& connection, xcb_res_query_client_ids_cookie_t cookie) {
  Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(connection.get(), cookie, nullptr));
  if (!reply) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return 0;
}

}  // namespace

std::vector<WindowFacts> ListTopLevelWindows(Connection& connection) {
  // The atoms named below are interned together up front.
  connection.InternAll({"_NET_CLIENT_LIST_STACKING", "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                        "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                        "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP", "_NET_WM_NAME",
                        "UTF8_STRING", "_NET_WM_PID"});
  xcb_connection_t* c = connection.get();
  const std::vector<xcb_window_t> windows = StackingOrder(connection);
  // Read as one long; when it is absent, desktop 0 is taken as current below.
  auto current_desktop = Cardinals(
      connection, RequestProperty(connection, connection.root(), connection.Atom("_NET_CURRENT_DESKTOP"),
                                  XCB_ATOM_CARDINAL, 1));

  // Send every request first, then collect the replies.
  std::vector<Requests> requests;
  requests.reserve(windows.size());
  for (xcb_window_t window : windows) {
    Requests r;
    r.attributes = xcb_get_window_attributes(c, window);
    r.geometry = xcb_get_geometry(c, window);
    // Read as two longs; the first is the state, compared with IconicState below.
    r.wm_state = RequestProperty(connection, window, connection.Atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 2);
    r.net_state = RequestProperty(connection, window, connection.Atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
    r.type = RequestProperty(connection, window, connection.Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    r.desktop = RequestProperty(connection, window, connection.Atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    r.net_name = RequestProperty(connection, window, connection.Atom("_NET_WM_NAME"), connection.Atom("UTF8_STRING"),
                                 kMaxTitleLongs);
    r.name = RequestProperty(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kMaxTitleLongs);
    r.net_pid = RequestProperty(connection, window, connection.Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    // Names the window as the resource whose owning client's pid is wanted.
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    r.client_ids = xcb_res_query_client_ids(c, 1, &spec);
    requests.push_back(r);
  }

  std::vector<WindowFacts> facts;
  facts.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Requests& r = requests[i];
    WindowFacts f;
    f.window = windows[i];
    f.own_root = true;  // both sources list only top-level windows
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, r.attributes, nullptr));
    if (attributes) {
      // Only viewable windows, mapped along with every ancestor, count as visible.
      f.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      f.override_redirect = attributes->override_redirect != 0;
    }
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, r.geometry, nullptr));
    if (geometry) {
      f.has_geometry = true;
      f.width = geometry->width;
      f.height = geometry->height;
    }
    auto wm_state = Cardinals(connection, r.wm_state);
    auto net_state = Cardinals(connection, r.net_state);
    f.minimised = (wm_state && !wm_state->empty() && (*wm_state)[0] == kIconicState) ||
                  Contains(net_state, connection.Atom("_NET_WM_STATE_HIDDEN"));
    auto type = Cardinals(connection, r.type);
    // A window with no type, or with a normal or dialog type, is ordinary; any other type, or a
    // skip-taskbar state, marks it a tool window.
    const bool ordinary_type = !type || type->empty() || Contains(type, connection.Atom("_NET_WM_WINDOW_TYPE_NORMAL")) ||
                               Contains(type, connection.Atom("_NET_WM_WINDOW_TYPE_DIALOG"));
    f.tool_window = !ordinary_type || Contains(net_state, connection.Atom("_NET_WM_STATE_SKIP_TASKBAR"));
    auto desktop = Cardinals(connection, r.desktop);
    if (desktop && !desktop->empty()) {
      // A window on desktop 2 while desktop 0 is current is cloaked; one on every desktop
      // (0xFFFFFFFF) never is, and one without _NET_WM_DESKTOP keeps the default.
      const std::uint32_t current = current_desktop && !current_desktop->empty() ? (*current_desktop)[0] : 0;
      f.cloaked = (*desktop)[0] != current && (*desktop)[0] != kAllDesktops;
    }
    auto net_name = Text(connection, r.net_name);
    auto name = Text(connection, r.name);
    // An empty UTF-8 title falls back to WM_NAME, read as Latin-1.
    if (net_name && !net_name->empty()) {
      f.title = *net_name;
    } else if (name) {
      f.title = Latin1ToUtf8(*name);
    }
    auto net_pid = Cardinals(connection, r.net_pid);
    // The server's own answer comes first; the window's _NET_WM_PID property is used only when
    // that gives 0.
    f.pid = ClientPid(connection, r.client_ids);
    if (f.pid == 0 && net_pid && !net_pid->empty()) f.pid = (*net_pid)[0];
    facts.push_back(std::move(f));
  }
  return facts;
}

// Opens a connection of its own, so the caller needs none; an X11Error thrown on the way counts as
// the window not existing.
bool WindowExists(xcb_window_t window) {
  try {
    Connection connection;
    xcb_connection_t* c = connection.get();
    const Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return static_cast<bool>(reply);
  } catch (const X11Error&) {
    return false;
  }
}

// The same preference as in ListTopLevelWindows, but with up to two round trips made one after the
// other.
std::string ReadWindowTitle(Connection& connection, xcb_window_t window) {
  auto net_name = Text(connection, RequestProperty(connection, window, connection.Atom("_NET_WM_NAME"),
                                                   connection.Atom("UTF8_STRING"), kMaxTitleLongs));
  if (net_name && !net_name->empty()) return *net_name;
  auto name = Text(connection, RequestProperty(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kMaxTitleLongs));
  return name ? Latin1ToUtf8(*name) : std::string();
}

}  // namespace lomund::platform::x11
