#pragma once
// The pipe's form for callers that cannot use the local socket (the Windows
// stub under Wine): "tcp://127.0.0.1:<port>/<token>". The token is 64 hex
// digits that never cross the socket: a caller and the server prove to each
// other that they know it (tcp_pipe_proof.h). A server asked for
// "tcp://127.0.0.1:0/" picks a free port and a fresh token.
// Header-only, heap-free, noexcept and free of system headers, because both
// builds of lomund-stub include it.

#include <cstddef>

namespace lomund::platform::pipe {

inline constexpr char kTcpPipePrefix[] = "tcp://127.0.0.1:";
inline constexpr std::size_t kTcpTokenLength = 64;  // hex digits of 32 random bytes

struct TcpPipeName {
  unsigned port = 0;
  const char* token = nullptr;  // points into the parsed name
  std::size_t token_length = 0;
};

// True when name starts with "tcp://" in any letter case: such a name is never
// a local socket.
inline bool IsTcpPipeName(const char* name) noexcept {
  static constexpr char kScheme[] = "tcp://";
  for (std::size_t i = 0; kScheme[i] != '\0'; ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Splits "tcp://127.0.0.1:<port>/<token>": port 0-65535 in decimal, then "/"
// and a token of hex digits (lower case), possibly empty. False for any other
// text.
inline bool ParseTcpPipeName(const char* name, TcpPipeName* out) noexcept {
  std::size_t at = 0;
  for (; kTcpPipePrefix[at] != '\0'; ++at) {
    if (name[at] != kTcpPipePrefix[at]) return false;
  }
  unsigned port = 0;
  std::size_t digits = 0;
  for (; name[at] >= '0' && name[at] <= '9'; ++at, ++digits) {
    port = port * 10 + static_cast<unsigned>(name[at] - '0');
    if (digits >= 5 || port > 65535) return false;
  }
  if (digits == 0 || name[at] != '/') return false;
  const char* token = name + at + 1;
  std::size_t length = 0;
  for (; token[length] != '\0'; ++length) {
    const char c = token[length];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  out->port = port;
  out->token = token;
  out->token_length = length;
  return true;
}

// A name a caller can connect to: a real port and a whole token.
inline bool IsTcpCallerName(const TcpPipeName& name) noexcept {
  return name.port != 0 && name.token_length == kTcpTokenLength;
}

// Compares two tokens or proofs in time that does not depend on where they differ.
inline bool TokensMatch(const char* a, const char* b, std::size_t length) noexcept {
  unsigned char difference = 0;
  for (std::size_t i = 0; i < length; ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

}  // namespace lomund::platform::pipe
