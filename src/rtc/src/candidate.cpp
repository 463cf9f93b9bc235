/*
 * Parses one ICE candidate line from SDP into its fields, keeping the trimmed text as given. The
 * constructor tokenises with the shared text helpers and throws std::invalid_argument when the
 * fixed fields are missing or do not parse. An unrecognised type or transport name becomes Unknown
 * instead of an error.
 */
#include "lomund/rtc/candidate.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "text_fields.h"

namespace lomund::rtc {
namespace {

constexpr std::string_view kAttribute = "candidate:";

// Matched case-sensitively, unlike the transport.
Candidate::Type ParseType(std::string_view name) {
  if (name == "host") return Candidate::Type::Host;
  if (name == "srflx") return Candidate::Type::ServerReflexive;
  if (name == "prflx") return Candidate::Type::PeerReflexive;
  if (name == "relay") return Candidate::Type::Relayed;
  return Candidate::Type::Unknown;
}

Candidate::TransportType ParseTransport(std::string_view name) {
  if (EqualsIgnoringCase(name, "udp")) return Candidate::TransportType::Udp;
  if (EqualsIgnoringCase(name, "tcp")) return Candidate::TransportType::Tcp;
  return Candidate::TransportType::Unknown;
}

// Tries IPv4 first, then IPv6; anything neither accepts, such as an mDNS host name, counts as a
// name.
Candidate::Family AddressFamily(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return Candidate::Family::Ipv4;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return Candidate::Family::Ipv6;
  return Candidate::Family::Name;
}

[[noreturn]] void Invalid() { throw std::invalid_argument("Invalid ICE candidate"); }

}  // namespace

Candidate::Candidate(std::string_view text) {
  // Takes the bare attribute, an SDP "a=" line, or one with a CRLF's leftover '\r'.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!text.starts_with(kAttribute)) Invalid();
  text_ = std::string(text);

  // <foundation> <component> <transport> <priority> <address> <port> typ <type> [extensions]
  const std::vector<std::string_view> words = SplitWords(text.substr(kAttribute.size()));
  if (words.size() < 8 || words[6] != "typ") Invalid();
  const auto component = ParseDecimal<std::uint32_t>(words[1]);
  const auto priority = ParseDecimal<std::uint32_t>(words[3]);
  const auto port = ParseDecimal<std::uint16_t>(words[5]);
  if (words[0].empty() || !component || !priority || !port) Invalid();

  foundation_ = std::string(words[0]);
  component_ = *component;
  transport_ = ParseTransport(words[2]);
  priority_ = *priority;
  address_ = std::string(words[4]);
  port_ = *port;
  type_ = ParseType(words[7]);
  family_ = AddressFamily(address_);
}

// A name ending in ".local", in any case, counts as an mDNS host.
bool Candidate::isMdnsName() const {
  return family_ == Family::Name && EndsWithIgnoringCase(address_, ".local");
}

}  // namespace lomund::rtc
