#pragma once
// Our threads (the loop and the network thread) call code of a connection's
// owner. An exception thrown there must stop at that call: unwinding through
// GLib or Asio ends the program.

#include <exception>
#include <string_view>

namespace lomund::rtc {

// Runs `call`; when it throws, `failed` (which must not throw) gets the text.
template <typename Call, typename Failed>
void CallOwner(Call&& call, Failed&& failed) noexcept {
  try {
    call();
  } catch (const std::exception& error) {
    failed(std::string_view(error.what()));
  } catch (...) {
    failed(std::string_view("an exception of unknown type"));
  }
}

}  // namespace lomund::rtc
