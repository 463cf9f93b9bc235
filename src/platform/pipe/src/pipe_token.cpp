#include "pipe_token.h"

#include <array>
#include <cstdint>

#include "lomund/platform/pipe/tcp_pipe_name.h"
#include "lomund/platform/sys/system_random.h"

namespace lomund::platform::pipe {

std::string NewPipeToken() {
  std::array<std::uint8_t, kTcpTokenLength / 2> bytes{};
  if (FillSystemRandom(bytes) != 0) return {};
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
