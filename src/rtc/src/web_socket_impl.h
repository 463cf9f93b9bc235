// The machinery behind rtc::WebSocket: one connection on the network thread,
// its own strand and write queue.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lomund/rtc/web_socket.h"
#include "web_socket_url.h"

namespace lomund::rtc {

// Handlers capture shared_from_this, so every pending asio handler keeps the connection alive
// after the WebSocket handle is gone.
class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  explicit Impl(Configuration config);

  void Open(const WebSocketUrl& url, const std::string& shown_url);
  bool Send(message_variant message);
  void ForceClose();
  bool IsOpen() const { return state_.load() == State::open; }
  bool IsClosed() const { return state_.load() == State::closed; }
  ConnectFailure Failure() const { return failure_.load(); }

  void SetOnOpen(std::function<void()> callback);
  void SetOnClosed(std::function<void()> callback);
  void SetOnError(std::function<void(std::string)> callback);
  void SetOnMessage(std::function<void(message_variant)> callback);
  void DropCallbacks();

 private:
  enum class State { idle, connecting, open, closed };
  using Tcp = boost::asio::ip::tcp;
  using PlainStream = boost::beast::websocket::stream<Tcp::socket>;
  using SecureStream = boost::beast::websocket::stream<boost::asio::ssl::stream<Tcp::socket>>;
  // A queued frame; no value is a ping.
  using Outgoing = std::optional<message_variant>;

  // Runs the action on whichever stream Start built: the TLS one for wss, the plain one otherwise.
  template <typename Action>
  void WithStream(Action&& action) {
    if (secure_) {
      action(*secure_);
    } else {
      action(*plain_);
    }
  }
  // The TCP socket under either stream, used for connecting and for shutdown.
  Tcp::socket& LowestSocket();

  // Everything below runs on the strand.
  void Start();
  void Connect(const Tcp::resolver::results_type& endpoints);
  void SecureThenUpgrade();
  void Upgrade();
  void Read();
  void Write();
  void ArmPing();
  void Queue(Outgoing item);
  // Ends the connection with an error event; `kind` says why it never
  // opened, when it had not.
  void Fail(const std::string& error, ConnectFailure kind = ConnectFailure::other);
  void Finish();

  void EmitOpen();
  void EmitClosed();
  void EmitError(const std::string& error);
  void EmitMessage(message_variant message);
  // An owner's callback threw: this socket closes, once logged.
  void OwnerFailed(std::string_view what);

  const Configuration config_;
  // The handlers, timers and resolver all run on this strand, which serialises the non-atomic
  // fields below.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  Tcp::resolver resolver_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer ping_timer_;
  // Set only for wss URLs.
  std::optional<boost::asio::ssl::context> tls_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<SecureStream> secure_;
  WebSocketUrl url_;
  std::string shown_url_;
  boost::beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  // True while a write is in flight; Beast allows only one outstanding write per stream.
  bool writing_ = false;
  // The strand's end flag, set once by Finish and checked first by every handler.
  bool finished_ = false;
  bool owner_failed_ = false;
  // When the connection opened or last read, wrote or queued a ping; ArmPing measures idleness
  // from here.
  std::chrono::steady_clock::time_point last_traffic_;
  // Atomic because IsOpen, IsClosed, Send and ForceClose read or set it from any thread.
  std::atomic<State> state_{State::idle};
  // Stays none unless the connection failed before it opened.
  std::atomic<ConnectFailure> failure_{ConnectFailure::none};

  // Guards the four callbacks, which owners may set from any thread while the strand reads them.
  std::mutex callbacks_lock_;
  std::function<void()> on_open_;
  std::function<void()> on_closed_;
  std::function<void(std::string)> on_error_;
  std::function<void(message_variant)> on_message_;
};

}  // namespace lomund::rtc
