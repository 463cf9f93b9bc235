#include "pipe_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "lomund/platform/pipe/tcp_pipe_name.h"

namespace lomund::platform::pipe {

std::string NewPipeToken() {
  std::array<std::uint8_t, kTcpTokenLength / 2> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(kTcpTokenLength);
  for (const std::uint8_t byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

}  // namespace lomund::platform::pipe
