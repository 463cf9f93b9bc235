/*
 * Serves one accepted socket, over plain TCP or TLS: after an optional TLS handshake it reads one
 * HTTP request, then either upgrades /signal to a WebSocket or answers with a page file or 404 and
 * drops the socket. After the upgrade it reads messages one at a time into the hooks and writes a
 * queue of outgoing frames one at a time, closing the connection when the queue grows too large,
 * when one sender's share of it grows too large, or when a write stalls. Every asynchronous
 * handler holds shared_from_this so the session lives until its last handler has run, and Finish
 * reports Ended to the hooks once.
 */
#include "session.h"

#include <deque>
#include <map>
#include <optional>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "page_files.h"

namespace lomund::signal_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Largest WebSocket message read; a larger one fails the read and drops the connection.
constexpr std::size_t kMaxMessage = 256 * 1024;
// Largest HTTP request header accepted before the upgrade.
constexpr std::uint32_t kMaxRequestHeader = 16 * 1024;
// Time allowed for the TLS handshake and the request read; the upgrade removes this deadline.
constexpr std::chrono::seconds kRequestTime{30};
// What may wait to be sent to one connection, and how long one write may take,
// before the connection is closed: a client that stops reading must not make
// the server hold what others send it.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// What one sender's frames may take of that: a sender that floods one
// receiver is charged for it, not the receiver.
constexpr std::size_t kMaxQueuedBytesPerSender = kMaxQueuedBytes / 4;
constexpr std::chrono::seconds kWriteStall{10};

// NextLayer is either a plain tcp_stream or an ssl_stream over one; kSecure tells the two apart.
template <typename NextLayer>
class StreamSession final : public Session, public std::enable_shared_from_this<StreamSession<NextLayer>> {
 public:
  // The arguments go to the WebSocket stream: the socket, and for TLS also the context.
  template <typename... Args>
  StreamSession(SessionHooks& hooks, ConnectionId id, Args&&... args)
      : hooks_(hooks), id_(id), ws_(std::forward<Args>(args)...), write_stall_(ws_.get_executor()) {}

  void Start() override {
    beast::get_lowest_layer(ws_).expires_after(kRequestTime);
    if constexpr (kSecure) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code error) {
        if (error) {
          self->Finish();
          return;
        }
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  // Frames sent before the upgrade or after the finish are discarded by Queue.
  void Send(std::string data, bool binary) override { Queue(std::move(data), binary, std::nullopt); }

  // A session not yet upgraded or already finished takes nothing but returns true, so the sender
  // is not blamed. With the per-sender cap at 1 MiB (1048576 bytes), a sender already charged
  // 1000000 bytes cannot add a 100000-byte frame and gets false.
  bool SendFrom(ConnectionId sender, std::string data) override {
    if (!upgraded_ || finished_) return true;
    std::size_t& charged = charged_bytes_[sender];
    if (charged + data.size() > kMaxQueuedBytesPerSender) {
      // operator[] just created the entry; a zero entry is removed so it does not linger.
      if (charged == 0) charged_bytes_.erase(sender);
      return false;
    }
    charged += data.size();
    Queue(std::move(data), false, sender);
    return true;
  }

  // The close marker goes behind frames already queued, so they are written before the close
  // frame.
  void Close() override {
    if (!upgraded_ || finished_) {
      Drop();
      return;
    }
    queue_.push_back(Outgoing{{}, false, true, std::nullopt});
    if (!writing_) Write();
  }

  // Shutting down and closing the socket makes pending operations finish with errors; Finish
  // reports the end at once.
  void Drop() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Finish();
  }

 private:
  static constexpr bool kSecure = !std::is_same_v<NextLayer, beast::tcp_stream>;

  struct Outgoing {
    std::string data;
    bool binary = false;
    bool close = false;
    std::optional<ConnectionId> sender;  // charged for the frame while it waits
  };

  // The total includes the new frame: a connection with 4000000 bytes waiting that is sent 200000
  // more is dropped.
  void Queue(std::string data, bool binary, std::optional<ConnectionId> sender) {
    if (!upgraded_ || finished_) return;
    queued_bytes_ += data.size();
    if (queued_bytes_ > kMaxQueuedBytes) {
      LOMUND_LOG_WARN_LIMITED_FOR(id_, "connection {} closed: {} bytes wait to be sent", id_, queued_bytes_);
      Drop();
      return;
    }
    queue_.push_back(Outgoing{std::move(data), binary, false, sender});
    if (!writing_) Write();
  }

  // The frame is no longer waiting: its sender is no longer charged for it.
  void Discharge(const Outgoing& item) {
    // Frames queued through Send carry no sender and charge nobody.
    if (!item.sender) return;
    const auto charged = charged_bytes_.find(*item.sender);
    if (charged == charged_bytes_.end()) return;
    charged->second -= item.data.size();
    if (charged->second == 0) charged_bytes_.erase(charged);
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    // A body limit of zero makes any request with a body fail the read and end the session.
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self = this->shared_from_this()](error_code error, std::size_t) {
                       if (error) {
                         self->Finish();
                         return;
                       }
                       self->Route(self->parser_->release());
                     });
  }

  void Route(http::request<http::string_body> request) {
    const std::string_view target(request.target().data(), request.target().size());
    // The query is cut off only for matching /signal; the page lookup gets the full target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request) && path == "/signal") {
      if (hooks_.NeverAnswerUpgrade()) return;  // held open, unanswered, until dropped
      // Any non-zero status refuses the upgrade with that status.
      if (const unsigned status = hooks_.UpgradeRefusal()) {
        Respond(request, static_cast<http::status>(status), "text/plain", "refused\n");
        return;
      }
      Upgrade(std::move(request));
      return;
    }
    // Any other method, or a target that names no page file, gets 404.
    if (request.method() == http::verb::get || request.method() == http::verb::head) {
      if (auto file = ReadPageFile(hooks_.PageDir(), target)) {
        Respond(request, http::status::ok, file->contentType, std::move(file->body));
        return;
      }
    }
    Respond(request, http::status::not_found, "text/plain", "not found\n");
  }

  void Respond(const http::request<http::string_body>& request, http::status status, const std::string& type,
               std::string body) {
    // The response is captured in the write handler to keep it alive until written. The socket is
    // dropped after the write, whether or not it succeeded.
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, "lomund-signal-server");
    response->set(http::field::content_type, type);
    response->keep_alive(false);
    // prepare_payload runs on the emptied body, so a HEAD reply carries Content-Length 0.
    response->body() = request.method() == http::verb::head ? std::string() : std::move(body);
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = this->shared_from_this(), response](error_code, std::size_t) { self->Drop(); });
  }

  void Upgrade(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kMaxMessage);
    // Five seconds for the WebSocket handshake and close, no idle time-out, and no pings sent by
    // the server.
    websocket::stream_base::timeout timeout{std::chrono::seconds(5), websocket::stream_base::none(), false};
    ws_.set_option(timeout);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) hooks_.Pinged(id_);
    });
    ws_.async_accept(request, [self = this->shared_from_this()](error_code error) {
      if (error) {
        self->Finish();
        return;
      }
      // Set before Opened so frames sent from then on are queued rather than discarded.
      self->upgraded_ = true;
      self->hooks_.Opened(self->id_);
      self->Read();
    });
  }

  void Read() {
    // Only one read is in flight; the buffer is emptied after each message before the next read.
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code error, std::size_t) {
      if (self->finished_) return;
      if (error) {
        self->Drop();
        return;
      }
      std::string data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->hooks_.Received(self->id_, std::move(data), !self->ws_.got_text());
      // Received may have dropped this session (for example through Forward), so a finished
      // session stops reading.
      if (!self->finished_) self->Read();
    });
  }

  // writing_ ensures only one write is in flight; the frame stays at the queue's front until its
  // write completes.
  void Write() {
    writing_ = true;
    WatchForStall();
    Outgoing& item = queue_.front();
    if (item.close) {
      // A close marker ends the session: after the close handshake, or its failure, the socket is
      // dropped.
      ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](error_code) { self->Drop(); });
      return;
    }
    ws_.binary(item.binary);
    ws_.async_write(asio::buffer(item.data), [self = this->shared_from_this()](error_code error, std::size_t) {
      if (self->finished_) return;
      if (error) {
        self->Drop();
        return;
      }
      // The byte counts are lowered only once the frame is written, so a waiting frame keeps
      // counting against both caps.
      self->queued_bytes_ -= self->queue_.front().data.size();
      self->Discharge(self->queue_.front());
      self->queue_.pop_front();
      self->writing_ = false;
      ++self->writes_done_;
      // The stall timer's handler then sees an error and does nothing.
      self->write_stall_.cancel();
      if (!self->queue_.empty()) self->Write();
    });
  }

  // Closes the connection when the write under way is still not done after
  // the time-out.
  void WatchForStall() {
    // The count of finished writes captured here lets a timer left over from an earlier write see
    // that it finished and do nothing.
    write_stall_.expires_after(kWriteStall);
    write_stall_.async_wait([self = this->shared_from_this(), write = writes_done_](error_code error) {
      if (error || self->finished_ || !self->writing_ || self->writes_done_ != write) return;
      LOMUND_LOG_WARN_LIMITED_FOR(self->id_, "connection {} closed: a write took over {} s", self->id_,
                                  kWriteStall.count());
      self->Drop();
    });
  }

  // Runs once: later calls return at once, so hooks_.Ended is called at most once per session.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    write_stall_.cancel();
    queue_.clear();
    queued_bytes_ = 0;
    charged_bytes_.clear();
    hooks_.Ended(id_);
  }

  SessionHooks& hooks_;
  const ConnectionId id_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  // Held in an optional so the parser is built fresh with its limits and released into Route.
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<Outgoing> queue_;
  // Sum of the data sizes of the frames in queue_.
  std::size_t queued_bytes_ = 0;
  // Bytes waiting in queue_ per sender whose frames they carry.
  std::map<ConnectionId, std::size_t> charged_bytes_;
  // Counts completed writes; WatchForStall compares it to tell its own write from later ones.
  std::uint64_t writes_done_ = 0;
  asio::steady_timer write_stall_;
  bool writing_ = false;
  bool upgraded_ = false;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<Session> MakeSession(SessionHooks& hooks, ConnectionId id, asio::ip::tcp::socket socket,
                                     asio::ssl::context* tls) {
  // The TLS context is passed by reference into the stream, so it must outlive the session.
  if (tls != nullptr) {
    return std::make_shared<StreamSession<beast::ssl_stream<beast::tcp_stream>>>(hooks, id, std::move(socket), *tls);
  }
  return std::make_shared<StreamSession<beast::tcp_stream>>(hooks, id, std::move(socket));
}

}  // namespace lomund::signal_server
