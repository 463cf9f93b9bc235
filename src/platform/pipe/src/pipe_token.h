#pragma once
// The secrets of a TCP pipe: its token, the nonces of each exchange and the
// proofs made from them.

#include <cstddef>
#include <string>
#include <string_view>

namespace lomund::platform::pipe {

// `bytes` bytes from the kernel's random source as lower-case hex digits;
// empty (with errno set) when the source fails.
std::string RandomHexDigits(std::size_t bytes);

// The proof of knowing the token for one exchange, as lower-case hex digits:
// HMAC-SHA-256 keyed with the token over label, caller nonce and server
// nonce. Empty when it cannot be computed.
std::string TcpProof(std::string_view token, std::string_view label, std::string_view caller_nonce,
                     std::string_view server_nonce);

}  // namespace lomund::platform::pipe
