/*
 * Parses an ICE server URL into a type, credentials, host, port and relay transport, throwing
 * BadIceServerUrl with a kind for each way the URL can be refused. The constructor peels the text
 * from the front. It takes the scheme and any slashes, then the user info up to the last '@', then
 * cuts off the fragment, query and path, leaving the host and an optional port. Messages raised
 * through InvalidUrl drop everything between the scheme and the last '@'.
 */
#include "lomund/rtc/ice_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "lomund/log_text.h"
#include "text_fields.h"

namespace lomund::rtc {
namespace {

constexpr std::string_view kTlsNotSupported = "TURN over TLS is not supported";

// The scheme before the first ':', when that text can be one.
std::optional<std::string_view> Scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.find_first_of(".@/?#[") != std::string_view::npos) return std::nullopt;
  return scheme;
}

[[noreturn]] void InvalidUrl(const std::string& url, BadIceServerUrl::Kind kind) {
  std::string shown = RedactUrl(url);
  // A password holding '/', '?' or '#' hides the user info from RedactUrl;
  // then everything between the scheme and the last '@' goes.
  if (const std::size_t at = shown.rfind('@'); at != std::string::npos) {
    const std::optional<std::string_view> scheme = Scheme(shown);
    // Example: if RedactUrl returns "turn:u:p/x@host" unchanged, the message shows "turn:host".
    shown = (scheme ? std::string(*scheme) + ":" : std::string()) + shown.substr(at + 1);
  }
  throw BadIceServerUrl(kind, fmt::format("Invalid ICE server URL: {}", shown));
}

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // A '%' needs two characters after it: in "a%4" the '%' is at 1 and 1 + 2 equals the size 3,
    // so decoding fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = HexDigit(text[i + 1]);
    const auto low = HexDigit(text[i + 2]);
    if (!high || !low) return std::nullopt;
    // Example: "%3A" gives 3 × 16 + 10 = 58. Any byte value, including zero, can be produced this
    // way.
    decoded += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return decoded;
}

// A name or address a resolver can look up: a blank or any other character
// outside these makes a name nobody has.
bool IsHost(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [bracketed](char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Inside brackets, ':' and '%' are allowed for an IPv6 address and its zone while '-' and '_'
    // are not; outside brackets it is the reverse.
    return alnum || c == '.' || (bracketed ? c == ':' || c == '%' : c == '-' || c == '_');
  });
}

IceServer::Type TypeOfScheme(std::string_view scheme) {
  // No scheme means STUN. Only the all-lower and all-upper spellings are known, so "Turn" is
  // refused as unknown.
  if (scheme.empty() || scheme == "stun" || scheme == "STUN") return IceServer::Type::Stun;
  if (scheme == "turn" || scheme == "TURN") return IceServer::Type::Turn;
  if (scheme == "turns" || scheme == "TURNS") {
    throw BadIceServerUrl(BadIceServerUrl::Kind::TlsNotSupported, std::string(kTlsNotSupported));
  }
  throw BadIceServerUrl(BadIceServerUrl::Kind::UnknownScheme, fmt::format("Unknown ICE server protocol: {}", scheme));
}

IceServer::RelayType RelayTypeOfQuery(std::string_view query) {
  IceServer::RelayType relay = IceServer::RelayType::TurnUdp;
  // Parameters are split on '&', and those not starting with "transport=" are ignored. The last
  // transport given wins, and an empty query means UDP.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    constexpr std::string_view kTransport = "transport=";
    if (!param.starts_with(kTransport)) continue;
    const std::string_view transport = param.substr(kTransport.size());
    if (transport == "udp") {
      relay = IceServer::RelayType::TurnUdp;
    } else if (transport == "tcp") {
      relay = IceServer::RelayType::TurnTcp;
    } else if (transport == "tls") {
      throw BadIceServerUrl(BadIceServerUrl::Kind::TlsNotSupported, std::string(kTlsNotSupported));
    } else {
      throw BadIceServerUrl(BadIceServerUrl::Kind::BadTransport,
                            fmt::format("Unknown ICE server transport: {}", OutsideTextForLog(transport)));
    }
  }
  return relay;
}

}  // namespace

IceServer::IceServer(const std::string& url) {
  std::string_view rest = url;
  const std::optional<std::string_view> scheme = Scheme(rest);
  // An unknown or TLS scheme throws before any other part of the URL is read.
  type = TypeOfScheme(scheme.value_or(""));
  if (scheme) rest.remove_prefix(scheme->size() + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);

  // User info runs to the last '@', so a password may hold any character.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    // Example: "turn:user:p%40ss@host" gives user "user" and password "p@ss". User info without
    // ':' gives an empty password.
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    const auto user = PercentDecode(userinfo.substr(0, colon));
    const auto pass = PercentDecode(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !pass) InvalidUrl(url, BadIceServerUrl::Kind::BadUserInfo);
    username = *user;
    password = *pass;
    rest.remove_prefix(at + 1);
  }
  // The fragment is cut before the query is looked for, so a '?' after '#' never starts a query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  // Any path after the host is dropped.
  rest = rest.substr(0, rest.find('/'));

  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  // Example: "[::1]:3478" gives host "::1" and port text "3478". Anything after ']' other than
  // ":port" is refused.
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) InvalidUrl(url, BadIceServerUrl::Kind::BadHost);
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (after.starts_with(':')) {
      port_text = after.substr(1);
    } else if (!after.empty()) {
      InvalidUrl(url, BadIceServerUrl::Kind::BadHost);
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (!IsHost(host, rest.starts_with('['))) InvalidUrl(url, BadIceServerUrl::Kind::BadHost);
  hostname = std::string(host);

  // Port 0 and values above 65535 are refused. Parsing into 32 bits first lets a value such as
  // 70000 be caught instead of wrapping.
  if (port_text) {
    const auto value = ParseDecimal<std::uint32_t>(*port_text);
    if (!value || *value == 0 || *value > 65535) {
      throw BadIceServerUrl(BadIceServerUrl::Kind::BadPort,
                            fmt::format("Invalid ICE server port in URL: {}", OutsideTextForLog(*port_text)));
    }
    port = static_cast<std::uint16_t>(*value);
  }
  // The query is read last, so a bad host or port is reported before a bad transport. The relay
  // type is set for STUN servers too.
  relayType = RelayTypeOfQuery(query);
}

}  // namespace lomund::rtc
