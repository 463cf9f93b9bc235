// A WebSocket client (ws:// and wss://) whose events run on one process-wide
// network thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace lomund::rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

class WebSocket {
 public:
  struct Configuration {
    // From open() to the finished upgrade.
    std::chrono::milliseconds connectionTimeout{30'000};
    // A ping goes out after this long without traffic; missing pongs never
    // close the connection.
    std::chrono::milliseconds pingInterval{10'000};
    // A larger incoming message ends the connection.
    std::size_t maxMessageSize = 256 * 1024;
  };

  // Why a connection ended before it opened.
  enum class ConnectFailure {
    none,           // it opened, or is still connecting, or was closed by us
    no_such_host,   // the host name did not resolve
    refused,        // the host refused the TCP connection
    untrusted,      // the server's certificate was not trusted for the host
    no_answer,      // nothing answered in time, or the host was unreachable
    other,          // anything else (TLS set-up, an upgrade the server refused)
  };

  WebSocket();
  explicit WebSocket(Configuration config);
  // Drops the callbacks and closes the connection without waiting.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Checks the URL at once, then resolves, connects, secures (wss) and
  // upgrades in the background. Throws std::invalid_argument for a URL
  // without host or with a scheme other than ws/wss (none means ws).
  void open(const std::string& url);
  // Queues one text or binary frame; false unless open. Any thread.
  bool send(const std::string& text);
  bool send(const binary& data);
  bool isOpen() const;
  bool isClosed() const;
  // Ends the connection in whatever state without a closing handshake; the
  // closed event follows once, unless it came already.
  void forceClose();
  // Set before the error event of a connection that never opened.
  ConnectFailure connectFailure() const;

  // Events, each run on the network thread.
  void onOpen(std::function<void()> callback);
  void onClosed(std::function<void()> callback);
  void onError(std::function<void(std::string error)> callback);
  void onMessage(std::function<void(message_variant data)> callback);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lomund::rtc
