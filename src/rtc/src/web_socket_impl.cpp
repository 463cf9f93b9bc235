/*
 * Drives one WebSocket client connection through resolving, TCP connect, an optional TLS handshake
 * and the HTTP upgrade, and then reads and writes frames. Every step runs as a handler on one
 * strand, so the strand-only fields need no lock. Each completion handler schedules the next step
 * and captures shared_from_this to keep the object alive. The atomic state_ goes from idle to
 * connecting, then open, then closed, and other threads read it. finished_ is the strand's own end
 * flag, and Finish is the one path that tears down the timers, socket and queue and reports the
 * close.
 */
#include "web_socket_impl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <fmt/format.h>

#include "io_thread.h"
#include "owner_call.h"
#include "rtc_log.h"

namespace lomund::rtc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// The handshake ended because the server's certificate did not verify (an
// unknown issuer, another host's name, out of date).
bool IsVerifyFailure(const error_code& error) {
  // Asio carries OpenSSL's packed error code in its ssl category, and ERR_GET_REASON takes out the
  // reason part.
  return error.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

WebSocket::Impl::Impl(Configuration config)
    : config_(config),
      strand_(asio::make_strand(NetworkContext())),
      resolver_(strand_),
      connect_timer_(strand_),
      ping_timer_(strand_) {}

void WebSocket::Impl::Open(const WebSocketUrl& url, const std::string& shown_url) {
  State expected = State::idle;
  // Only an idle socket can open; a second open, or an open after a close, throws.
  if (!state_.compare_exchange_strong(expected, State::connecting)) {
    throw std::logic_error("WebSocket is already open or closed");
  }
  url_ = url;
  shown_url_ = shown_url;
  asio::post(strand_, [self = shared_from_this()] { self->Start(); });
}

bool WebSocket::Impl::Send(message_variant message) {
  // Accepted only while open. true means the message was posted to the strand, not delivered; if
  // the connection finishes first, the finished_ check drops it.
  if (state_.load() != State::open) return false;
  asio::post(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
    if (!self->finished_) self->Queue(std::move(message));
  });
  return true;
}

void WebSocket::Impl::ForceClose() {
  // state_ turns closed at once so other threads see it, while the teardown itself runs on the
  // strand.
  state_.store(State::closed);
  asio::post(strand_, [self = shared_from_this()] { self->Finish(); });
}

WebSocket::Impl::Tcp::socket& WebSocket::Impl::LowestSocket() {
  if (secure_) return beast::get_lowest_layer(*secure_);
  return beast::get_lowest_layer(*plain_);
}

void WebSocket::Impl::Start() {
  if (finished_) return;
  // For wss the TLS context and stream are built here, and a failure in that set-up ends the
  // connection before any network call is made.
  if (url_.secure) {
    try {
      // The system's certificate store (SSL_CERT_FILE and SSL_CERT_DIR
      // override it); the certificate must name the host we asked for.
      tls_.emplace(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(asio::ssl::verify_peer);
      tls_->set_verify_callback(asio::ssl::host_name_verification(url_.host));
      secure_ = std::make_unique<SecureStream>(strand_, *tls_);
    } catch (const std::exception& error) {
      Fail(fmt::format("TLS set-up failed: {}", error.what()));
      return;
    }
  } else {
    plain_ = std::make_unique<PlainStream>(strand_);
  }
  // One timer covers resolving, connecting, TLS and the upgrade together. It fails the connection
  // only while state_ is still connecting, and a successful upgrade cancels it.
  connect_timer_.expires_after(config_.connectionTimeout);
  connect_timer_.async_wait([self = shared_from_this()](error_code error) {
    if (!error && !self->finished_ && self->state_.load() == State::connecting) self->Fail("Connection timed out", ConnectFailure::no_answer);
  });
  resolver_.async_resolve(url_.host, url_.service,
                          [self = shared_from_this()](error_code error, Tcp::resolver::results_type results) {
                            if (self->finished_) return;
                            if (error) {
                              self->Fail(fmt::format("Resolving {} failed: {}", self->url_.host, error.message()),
                                         ConnectFailure::no_such_host);
                              return;
                            }
                            self->Connect(results);
                          });
}

void WebSocket::Impl::Connect(const Tcp::resolver::results_type& endpoints) {
  asio::async_connect(LowestSocket(), endpoints, [self = shared_from_this()](error_code error, const Tcp::endpoint&) {
    if (self->finished_) return;
    if (error) {
      self->Fail(fmt::format("TCP connection to {}:{} failed: {}", self->url_.host, self->url_.service,
                             error.message()),
                 error == asio::error::connection_refused ? ConnectFailure::refused : ConnectFailure::no_answer);
      return;
    }
    self->SecureThenUpgrade();
  });
}

void WebSocket::Impl::SecureThenUpgrade() {
  if (!secure_) {
    Upgrade();
    return;
  }
  auto& tls_stream = secure_->next_layer();
  error_code not_an_address;
  // make_address reports an error when the host is a name rather than an IP literal, and only
  // names get SNI.
  asio::ip::make_address(url_.host, not_an_address);
  // Server name indication carries host names only, never an address.
  if (not_an_address && SSL_set_tlsext_host_name(tls_stream.native_handle(), url_.host.c_str()) != 1) {
    Fail(fmt::format("TLS to {} failed: cannot set the server name", url_.host));
    return;
  }
  tls_stream.async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](error_code error) {
    if (self->finished_) return;
    if (error) {
      self->Fail(fmt::format("TLS handshake with {} failed: {}", self->url_.host, error.message()),
                 IsVerifyFailure(error) ? ConnectFailure::untrusted : ConnectFailure::other);
      return;
    }
    self->Upgrade();
  });
}

void WebSocket::Impl::Upgrade() {
  WithStream([this](auto& stream) {
    // An incoming message larger than maxMessageSize fails the read, which then ends the
    // connection through Fail.
    stream.read_message_max(config_.maxMessageSize);
    // Beast's own handshake timeout, idle timeout and keep-alive pings are switched off;
    // connect_timer_ and ArmPing take their place.
    stream.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                      false});
    stream.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "lomund"); }));
    stream.async_handshake(url_.hostHeader, url_.target, [self = shared_from_this()](error_code error) {
      if (self->finished_) return;
      if (error) {
        self->Fail(fmt::format("WebSocket upgrade at {} failed: {}", self->shown_url_, error.message()));
        return;
      }
      self->connect_timer_.cancel();
      State expected = State::connecting;
      // If ForceClose has already set closed, no open event is sent, and the Finish it posted does
      // the rest.
      if (!self->state_.compare_exchange_strong(expected, State::open)) return;
      self->last_traffic_ = std::chrono::steady_clock::now();
      self->EmitOpen();
      // The open callback may have thrown, which finishes the socket straight away, so reading and
      // pinging start only if it is still live.
      if (self->finished_) return;
      self->Read();
      self->ArmPing();
    });
  });
}

void WebSocket::Impl::Read() {
  WithStream([this](auto& stream) {
    stream.async_read(buffer_, [self = shared_from_this()](error_code error, std::size_t) {
      if (self->finished_) return;
      // A close frame from the server ends the socket without an error event.
      if (error == websocket::error::closed) {
        self->Finish();
        return;
      }
      if (error) {
        self->Fail(fmt::format("WebSocket read failed: {}", error.message()));
        return;
      }
      self->last_traffic_ = std::chrono::steady_clock::now();
      bool text = false;
      self->WithStream([&](auto& s) { text = s.got_text(); });
      message_variant message;
      if (text) {
        message = beast::buffers_to_string(self->buffer_.data());
      } else {
        const auto* bytes = static_cast<const std::byte*>(self->buffer_.data().data());
        message = binary(bytes, bytes + self->buffer_.size());
      }
      // The buffer is emptied after the copy, so the next read starts from nothing.
      self->buffer_.consume(self->buffer_.size());
      self->EmitMessage(std::move(message));
      if (!self->finished_) self->Read();
    });
  });
}

void WebSocket::Impl::Queue(Outgoing item) {
  queue_.push_back(std::move(item));
  // Only one write runs at a time; later items wait in the queue, and the completion handler
  // starts the next one.
  if (!writing_) Write();
}

void WebSocket::Impl::Write() {
  writing_ = true;
  auto done = [self = shared_from_this()](error_code error, auto&&...) {
    if (self->finished_) return;
    if (error) {
      self->Fail(fmt::format("WebSocket write failed: {}", error.message()));
      return;
    }
    self->last_traffic_ = std::chrono::steady_clock::now();
    // The item is popped only after its write has completed, because the buffer being written
    // points into it; push_back on a deque leaves existing elements in place.
    self->queue_.pop_front();
    self->writing_ = false;
    if (!self->queue_.empty()) self->Write();
  };
  Outgoing& item = queue_.front();
  WithStream([&](auto& stream) {
    if (!item) {
      stream.async_ping({}, done);
    } else if (auto* text = std::get_if<std::string>(&*item)) {
      stream.text(true);
      stream.async_write(asio::buffer(*text), done);
    } else {
      const binary& data = std::get<binary>(*item);
      stream.binary(true);
      stream.async_write(asio::buffer(data.data(), data.size()), done);
    }
  });
}

void WebSocket::Impl::ArmPing() {
  // The timer fires one interval after the last traffic. With a 10 s interval and a read at t=3 s,
  // for example, it fires at 13 s. It pings only if nothing has moved since; otherwise it re-arms
  // from the newer traffic time.
  ping_timer_.expires_at(last_traffic_ + config_.pingInterval);
  ping_timer_.async_wait([self = shared_from_this()](error_code error) {
    if (error || self->finished_) return;
    if (std::chrono::steady_clock::now() - self->last_traffic_ >= self->config_.pingInterval) {
      // Counting the ping as traffic makes the next one wait a full interval, even while this one
      // still sits behind other writes.
      self->last_traffic_ = std::chrono::steady_clock::now();
      self->Queue(std::nullopt);
    }
    self->ArmPing();
  });
}

void WebSocket::Impl::Fail(const std::string& error, ConnectFailure kind) {
  if (finished_) return;
  // The failure kind is recorded only while connecting, so an error after opening leaves
  // connectFailure unchanged.
  if (state_.load() == State::connecting) failure_.store(kind);
  EmitError(error);
  Finish();
}

void WebSocket::Impl::Finish() {
  // Finish runs once; later calls from Fail, ForceClose or OwnerFailed return at once.
  if (finished_) return;
  finished_ = true;
  state_.store(State::closed);
  connect_timer_.cancel();
  ping_timer_.cancel();
  resolver_.cancel();
  // Neither stream exists if TLS set-up failed or Start never built one. Errors from shutdown and
  // close are ignored.
  if (plain_ || secure_) {
    error_code ignored;
    LowestSocket().shutdown(Tcp::socket::shutdown_both, ignored);
    LowestSocket().close(ignored);
  }
  // Pending messages and pings are thrown away, not flushed.
  queue_.clear();
  EmitClosed();
}

void WebSocket::Impl::SetOnOpen(std::function<void()> callback) {
  std::lock_guard lock(callbacks_lock_);
  on_open_ = std::move(callback);
}
void WebSocket::Impl::SetOnClosed(std::function<void()> callback) {
  std::lock_guard lock(callbacks_lock_);
  on_closed_ = std::move(callback);
}
void WebSocket::Impl::SetOnError(std::function<void(std::string)> callback) {
  std::lock_guard lock(callbacks_lock_);
  on_error_ = std::move(callback);
}
void WebSocket::Impl::SetOnMessage(std::function<void(message_variant)> callback) {
  std::lock_guard lock(callbacks_lock_);
  on_message_ = std::move(callback);
}
void WebSocket::Impl::DropCallbacks() {
  std::lock_guard lock(callbacks_lock_);
  on_open_ = nullptr;
  on_closed_ = nullptr;
  on_error_ = nullptr;
  on_message_ = nullptr;
}

void WebSocket::Impl::EmitOpen() {
  // The callback is copied so it runs without the mutex held, which lets it set callbacks itself
  // without deadlock.
  std::unique_lock lock(callbacks_lock_);
  auto callback = on_open_;
  lock.unlock();
  if (callback) CallOwner(callback, [this](std::string_view what) { OwnerFailed(what); });
}
void WebSocket::Impl::EmitClosed() {
  std::unique_lock lock(callbacks_lock_);
  auto callback = on_closed_;
  lock.unlock();
  if (callback) CallOwner(callback, [this](std::string_view what) { OwnerFailed(what); });
}
void WebSocket::Impl::EmitError(const std::string& error) {
  std::unique_lock lock(callbacks_lock_);
  auto callback = on_error_;
  lock.unlock();
  if (callback) CallOwner([&] { callback(error); }, [this](std::string_view what) { OwnerFailed(what); });
}
void WebSocket::Impl::EmitMessage(message_variant message) {
  std::unique_lock lock(callbacks_lock_);
  auto callback = on_message_;
  lock.unlock();
  if (callback) CallOwner([&] { callback(std::move(message)); }, [this](std::string_view what) { OwnerFailed(what); });
}

void WebSocket::Impl::OwnerFailed(std::string_view what) {
  // Only the first throwing callback is logged, but each one calls Finish, which does nothing
  // after the first time.
  if (!owner_failed_) {
    owner_failed_ = true;
    RtcWarn("a WebSocket callback threw, closing the socket: {}", what);
  }
  Finish();
}

}  // namespace lomund::rtc
