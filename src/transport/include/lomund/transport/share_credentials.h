// The share code and share secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lomund::transport {

struct ShareCredentials {
  std::string token;   // 12 characters
  std::string secret;  // 32 characters
};

// n characters of Crockford's base-32 alphabet (no I, L, O or U), one random
// byte each. Throws lomund::Error when the system generator fails.
std::string RandomCrockford(std::uint64_t n);

ShareCredentials NewShareCredentials();

// Whether `text` could be a share code: 12 characters of that alphabet, read
// leniently (either case; I, L and O stand for 1, 1 and 0).
bool LooksLikeShareCode(std::string_view text);

}  // namespace lomund::transport
