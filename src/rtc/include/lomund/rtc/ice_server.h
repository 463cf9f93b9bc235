// A STUN or TURN server, made from the URL the user or a preset gives.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lomund::rtc {

// What IceServer throws for a URL it cannot use; `kind` says what is wrong.
class BadIceServerUrl : public std::invalid_argument {
 public:
  enum class Kind { UnknownScheme, TlsNotSupported, BadHost, BadPort, BadTransport, BadUserInfo };
  BadIceServerUrl(Kind kind, const std::string& text) : std::invalid_argument(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp };

  // Parses "[scheme:][user[:password]@]host[:port][?transport=udp|tcp]" with
  // the scheme "stun", "STUN", "turn" or "TURN" (none means stun), user info
  // percent-decoded, "[v6]" hosts and port 3478 by default. A host is made of
  // letters, digits, '-', '_' and '.' (an address in brackets: hex digits,
  // ':', '.' and '%'). Throws BadIceServerUrl on a bad URL (the texts show the
  // URL without user info) and for TURN over TLS ("turns:", transport=tls),
  // which ICE here cannot speak.
  explicit IceServer(const std::string& url);

  std::string hostname;
  std::uint16_t port = 3478;
  Type type = Type::Stun;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

}  // namespace lomund::rtc
