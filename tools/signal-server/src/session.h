// One accepted TCP connection: an HTTP request, then either a WebSocket at
// "/signal" or a file from the page folder.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "lomund/signal_server/router.h"

namespace lomund::signal_server {

// What a session asks of the server; called on the server's thread.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  // The status to refuse upgrades with, or 0.
  virtual unsigned UpgradeRefusal() const = 0;
  virtual bool NeverAnswerUpgrade() const = 0;
  virtual const std::string& PageDir() const = 0;
  virtual void Opened(ConnectionId connection) = 0;
  virtual void Received(ConnectionId connection, std::string data, bool binary) = 0;
  virtual void Pinged(ConnectionId connection) = 0;
  // The session is over (whatever it served).
  virtual void Ended(ConnectionId connection) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual void Start() = 0;
  // Queues a frame; nothing once the WebSocket is over or before it opened.
  virtual void Send(std::string data, bool binary) = 0;
  // Queues a text frame that carries what `sender` sent. False, queuing
  // nothing, when the frames of `sender` waiting here would then take more
  // than a quarter of what may wait.
  virtual bool SendFrom(ConnectionId sender, std::string data) = 0;
  // Closes after the frames queued before.
  virtual void Close() = 0;
  // Closes the TCP connection now.
  virtual void Drop() = 0;
};

// `tls` is null for plain connections.
std::shared_ptr<Session> MakeSession(SessionHooks& hooks, ConnectionId id, boost::asio::ip::tcp::socket socket,
                                     boost::asio::ssl::context* tls);

}  // namespace lomund::signal_server
