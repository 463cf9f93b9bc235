#include "lomund/transport/share_credentials.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "lomund/error.h"
#include "lomund/platform/sys/system_random.h"

namespace lomund::transport {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kTokenLength = 12;

}  // namespace

std::string RandomCrockford(std::uint64_t n) {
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
  credentials.token = RandomCrockford(kTokenLength);
  credentials.secret = RandomCrockford(32);
  return credentials;
}

bool LooksLikeShareCode(std::string_view text) {
  // As a reader of the alphabet takes it: either case, and I, L and O for
  // the digits they look like; never U.
  const auto readable = [](char c) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return ((upper >= '0' && upper <= '9') || (upper >= 'A' && upper <= 'Z')) && upper != 'U';
  };
  return text.size() == kTokenLength && std::all_of(text.begin(), text.end(), readable);
}

}  // namespace lomund::transport
