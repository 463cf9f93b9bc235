// A STUN or TURN server, made from the URL the user or a preset gives.
#pragma once

#include <cstdint>
#include <string>

namespace lomund::rtc {

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp };

  // Parses "[scheme:][user[:password]@]host[:port][?transport=udp|tcp]" with
  // the scheme "stun", "STUN", "turn" or "TURN" (none means stun), user info
  // percent-decoded, "[v6]" hosts and port 3478 by default. Throws
  // std::invalid_argument on a bad URL (the texts show the URL without user
  // info) and for TURN over TLS ("turns:", transport=tls), which ICE here
  // cannot speak.
  explicit IceServer(const std::string& url);

  std::string hostname;
  std::uint16_t port = 3478;
  Type type = Type::Stun;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

}  // namespace lomund::rtc
