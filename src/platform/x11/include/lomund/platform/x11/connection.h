#pragma once
// One connection to the X server named by $DISPLAY, with an atom cache and
// bounded property reads.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lomund::platform::x11 {

class X11Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Frees an xcb reply (or any malloc'ed block) on destruction.
struct FreeDeleter {
  void operator()(void* block) const noexcept;
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection {
 public:
  // Connects to $DISPLAY; throws X11Error when there is no display.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const noexcept { return connection_; }
  xcb_screen_t* screen() const noexcept { return screen_; }
  xcb_window_t root() const noexcept { return screen_->root; }
  int fd() const noexcept;

  // The atom of a name, interned once per connection.
  xcb_atom_t Atom(std::string_view name);
  // Interns several names with one round trip.
  void InternAll(const std::vector<std::string_view>& names);
  // Whether the server offers an extension.
  bool Has(xcb_extension_t* extension) const;

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// Property reads are capped at this many 32-bit units.
inline constexpr std::uint32_t kMaxPropertyLongs = 4096;

xcb_get_property_cookie_t RequestProperty(Connection& connection, xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type, std::uint32_t max_longs = kMaxPropertyLongs);
// 32-bit items of a property reply; nullopt when the property is absent or of
// another format.
std::optional<std::vector<std::uint32_t>> Cardinals(Connection& connection, xcb_get_property_cookie_t cookie);
// The bytes of an 8-bit property reply; nullopt when absent.
std::optional<std::string> Text(Connection& connection, xcb_get_property_cookie_t cookie);

}  // namespace lomund::platform::x11
