// The share code and share secret.
#pragma once

#include <cstdint>
#include <string>

namespace lomund::transport {

struct ShareCredentials {
  std::string token;   // 12 characters
  std::string secret;  // 32 characters
};

// n characters of Crockford's base-32 alphabet (no I, L, O or U), one random
// byte each. Throws lomund::Error when the system generator fails.
std::string RandomCrockford(std::uint64_t n);

ShareCredentials NewShareCredentials();

}  // namespace lomund::transport
