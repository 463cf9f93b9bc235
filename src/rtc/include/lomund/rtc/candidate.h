// One ICE candidate, as an SDP "candidate" attribute carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lomund::rtc {

class Candidate {
 public:
  enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
  enum class TransportType { Unknown, Udp, Tcp };
  // How the connection address is written: a numeric address or a name (an
  // mDNS ".local" name, for example), which ICE here cannot use.
  enum class Family { Ipv4, Ipv6, Name };

  // Reads "candidate:…" or "a=candidate:…" (a trailing CR is dropped).
  // Throws std::invalid_argument when the text is not a candidate.
  explicit Candidate(std::string_view text);

  // The attribute without "a=": "candidate:<foundation> <component> …".
  const std::string& candidate() const { return text_; }
  // The whole SDP line without line ending: "a=candidate:…".
  std::string sdpLine() const { return "a=" + text_; }

  const std::string& foundation() const { return foundation_; }
  std::uint32_t component() const { return component_; }
  TransportType transportType() const { return transport_; }
  std::uint32_t priority() const { return priority_; }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  Type type() const { return type_; }
  Family family() const { return family_; }
  // A name ending in ".local" (mDNS), which a browser uses to hide its addresses.
  bool isMdnsName() const;

 private:
  std::string text_;
  std::string foundation_;
  std::uint32_t component_ = 0;
  TransportType transport_ = TransportType::Unknown;
  std::uint32_t priority_ = 0;
  std::string address_;
  std::uint16_t port_ = 0;
  Type type_ = Type::Unknown;
  Family family_ = Family::Name;
};

}  // namespace lomund::rtc
