#include "lomund/transport/share_credentials.h"

#include <string_view>
#include <vector>

#include "lomund/error.h"
#include "lomund/platform/sys/system_random.h"

namespace lomund::transport {

std::string RandomCrockford(std::uint64_t n) {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::vector<std::uint8_t> bytes(n);
  const int status = platform::FillSystemRandom(bytes);
  LOMUND_CHECK(status == 0, "getrandom failed ({})", status);
  std::string text;
  text.reserve(n);
  for (const std::uint8_t byte : bytes) text += kAlphabet[byte & 31];
  return text;
}

ShareCredentials NewShareCredentials() {
  ShareCredentials credentials;
  credentials.token = RandomCrockford(12);
  credentials.secret = RandomCrockford(32);
  return credentials;
}

}  // namespace lomund::transport
