#include "web_socket_url.h"

#include <charconv>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "lomund/log_text.h"

namespace lomund::rtc {
namespace {

[[noreturn]] void ThrowInvalidUrl(const std::string& url) {
  throw std::invalid_argument(fmt::format("Invalid WebSocket URL: {}", RedactUrl(url)));
}

bool IsPort(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A port must be digits only, cover the whole text and lie between 1 and 65535, so "0", "" and
  // "80a" all fail.
  return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

}  // namespace

WebSocketUrl ParseWebSocketUrl(const std::string& url) {
  // RFC 3986, appendix B.
  static const std::regex kUrl(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)");
  std::smatch match;
  if (!std::regex_match(url, match, kUrl)) ThrowInvalidUrl(url);

  WebSocketUrl parsed;
  // A URL with no scheme is taken as ws.
  const std::string scheme = match[2].matched ? match[2].str() : "ws";
  if (scheme == "wss") {
    parsed.secure = true;
  } else if (scheme != "ws") {
    throw std::invalid_argument(fmt::format("Invalid WebSocket scheme: {}", OutsideTextForLog(scheme)));
  }

  std::string authority = match[4].str();
  // The last '@' ends the user info, so user info that itself contains '@' is removed whole.
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    parsed.hadUserInfo = true;
    authority.erase(0, at + 1);
  }
  std::string port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) ThrowInvalidUrl(url);
    parsed.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') ThrowInvalidUrl(url);
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    // Without brackets the last colon starts the port; with no colon at all, substr(0, npos) keeps
    // the whole authority as the host.
    const auto colon = authority.rfind(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
  }
  if (parsed.host.empty()) ThrowInvalidUrl(url);
  if (has_port && !IsPort(port)) ThrowInvalidUrl(url);

  parsed.service = has_port ? port : (parsed.secure ? "443" : "80");
  parsed.hostHeader = authority;
  parsed.target = match[5].str().empty() ? "/" : match[5].str();
  if (match[6].matched) parsed.target += match[6].str();
  return parsed;
}

}  // namespace lomund::rtc
