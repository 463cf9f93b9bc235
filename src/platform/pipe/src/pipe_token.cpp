/*
 * Makes the pipe's secret values: random bytes from the system source turned into lower-case hex,
 * and HMAC-SHA-256 proofs computed with OpenSSL. Each function returns an empty string on failure,
 * which is the only failure signal its callers check.
 */
#include "pipe_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <vector>

#include "lomund/platform/pipe/tcp_pipe_proof.h"
#include "lomund/platform/sys/system_random.h"

namespace lomund::platform::pipe {

std::string RandomHexDigits(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  // On failure nothing partial is returned; for example, 32 requested bytes give either 64 digits
  // or an empty string.
  if (FillSystemRandom(random) != 0) return {};
  std::string digits(bytes * 2, '\0');
  ToHexDigits(random.data(), random.size(), digits.data());
  return digits;
}

std::string TcpProof(std::string_view token, std::string_view label, std::string_view caller_nonce,
                     std::string_view server_nonce) {
  std::string message;
  message.reserve(label.size() + caller_nonce.size() + server_nonce.size());
  // Label and nonces are joined with no separator, in the same order on both sides.
  message.append(label).append(caller_nonce).append(server_nonce);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_length = 0;
  // The key is the token's hex text itself, not the bytes it encodes.
  if (::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
             &mac_length) == nullptr ||
      mac_length != kTcpProofBytes) {
    return {};
  }
  std::string digits(kTcpProofLength, '\0');
  ToHexDigits(mac.data(), mac_length, digits.data());
  return digits;
}

}  // namespace lomund::platform::pipe
