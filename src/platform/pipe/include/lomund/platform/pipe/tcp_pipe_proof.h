#pragma once
// How a caller and the server of the pipe's TCP form prove to each other that
// they know its token without either sending it. Both choose a fresh nonce:
//   caller: <caller nonce> LF
//   server: <server nonce> SP <server proof> LF
//   caller: <caller proof> LF, then the request line
// A proof is HMAC-SHA-256 keyed with the token's digits over the label
// ("server" or "client"), the caller nonce and the server nonce, each as sent.
// Nonces are 32 random bytes, everything travels as lower-case hex. The
// caller sends nothing more before the server's proof holds, so a process
// that has taken over a dead port learns neither the token nor the link.
// Header-only, heap-free, noexcept and free of system headers, because both
// builds of lomund-stub include it.

#include <cstddef>

namespace lomund::platform::pipe {

inline constexpr std::size_t kTcpNonceBytes = 32;
inline constexpr std::size_t kTcpNonceLength = kTcpNonceBytes * 2;
inline constexpr std::size_t kTcpProofBytes = 32;
inline constexpr std::size_t kTcpProofLength = kTcpProofBytes * 2;
inline constexpr std::size_t kTcpServerProofLineLength = kTcpNonceLength + 1 + kTcpProofLength + 1;
inline constexpr char kServerProofLabel[] = "server";
inline constexpr char kClientProofLabel[] = "client";

// Writes the bytes as 2 * count lower-case hex digits (no terminator).
inline void ToHexDigits(const unsigned char* bytes, std::size_t count, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

inline bool AreHexDigits(const char* text, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits the server's line (its line feed included) into its nonce and proof;
// false for any other shape.
inline bool SplitServerProofLine(const char* line, std::size_t length, const char** nonce,
                                 const char** proof) noexcept {
  if (length != kTcpServerProofLineLength || line[kTcpNonceLength] != ' ' || line[length - 1] != '\n') return false;
  if (!AreHexDigits(line, kTcpNonceLength) || !AreHexDigits(line + kTcpNonceLength + 1, kTcpProofLength)) {
    return false;
  }
  *nonce = line;
  *proof = line + kTcpNonceLength + 1;
  return true;
}

}  // namespace lomund::platform::pipe
