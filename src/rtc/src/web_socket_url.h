// The parts of a WebSocket URL a connection needs.
#pragma once

#include <string>

namespace lomund::rtc {

struct WebSocketUrl {
  bool secure = false;     // wss
  std::string host;        // for resolving and certificate checks (no brackets)
  std::string service;     // port number as text; "80" or "443" by default
  std::string hostHeader;  // host as written, with the port only when the URL had one
  std::string target;      // path ("/" when empty) and query
  bool hadUserInfo = false;
};

// Throws std::invalid_argument "Invalid WebSocket URL: {url}" or "Invalid
// WebSocket scheme: {scheme}"; the URL in the text carries no user info.
WebSocketUrl ParseWebSocketUrl(const std::string& url);

}  // namespace lomund::rtc
