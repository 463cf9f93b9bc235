/*
 * Wraps one xcb connection and the screen it selects, plus helpers for atoms and property replies.
 * Atom and InternAll share the atoms_ cache, so a name already cached is never sent to the server
 * again. RequestProperty only sends; Cardinals and Text wait for the reply, so callers can issue
 * several requests before blocking on any.
 */
#include "lomund/platform/x11/connection.h"

#include <cstdlib>

namespace lomund::platform::x11 {

void FreeDeleter::operator()(void* block) const noexcept { std::free(block); }

Connection::Connection() {
  int screen_number = 0;
  // xcb fills screen_number with the screen named in $DISPLAY, which the loop below looks up.
  connection_ = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection_) != 0) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    throw X11Error("could not connect to the X display");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // Steps through the setup's screen list to that index; with too few screens rem reaches zero.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    // A throwing constructor skips the destructor, so the connection is closed here by hand.
    xcb_disconnect(connection_);
    throw X11Error("the X display has no screen");
  }
  screen_ = it.data;
}

Connection::~Connection() { xcb_disconnect(connection_); }

int Connection::fd() const noexcept { return xcb_get_file_descriptor(connection_); }

xcb_atom_t Connection::Atom(std::string_view name) {
  InternAll({name});
  // After InternAll the name is always cached, holding XCB_ATOM_NONE when the server sent no
  // reply.
  return atoms_[std::string(name)];
}

void Connection::InternAll(const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> pending;
  for (std::string_view name : names) {
    std::string key(name);
    if (atoms_.contains(key)) continue;
    // Every request is sent before any reply is awaited, so three new names cost one round trip
    // rather than three.
    pending.emplace_back(key, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  for (auto& [name, cookie] : pending) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    atoms_[name] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
}

bool Connection::Has(xcb_extension_t* extension) const {
  // A null reply or an absent extension both count as not offered.
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection_, extension);
  return reply != nullptr && reply->present != 0;
}

xcb_get_property_cookie_t RequestProperty(Connection& connection, xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type, std::uint32_t max_longs) {
  return xcb_get_property(connection.get(), 0, window, property, type, 0, max_longs);
}

std::optional<std::vector<std::uint32_t>> Cardinals(Connection& connection, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection.get(), cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
  const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The value length counts bytes, so dividing by 4 gives the items; a property longer than the
  // requested limit yields only its first part.
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<std::uint32_t>(items, items + count);
}

std::optional<std::string> Text(Connection& connection, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection.get(), cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

}  // namespace lomund::platform::x11
