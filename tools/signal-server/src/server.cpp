/*
 * Runs the signal server on one io_context thread: it accepts TCP or TLS connections, makes a
 * session for each, feeds received frames into the Router and carries the Router's Outbox calls
 * back to the sessions. Every router and session step runs on that thread; other threads reach
 * them through OnServerThread, atomic switches, or the connection records guarded by
 * records_lock_. Route holds what a routing step sends until the records show its outcome, and
 * Later can delay those actions by a configurable time while keeping their order. Waiters block on
 * records_changed_, which is notified whenever records or accepts change.
 */
#include "lomund/signal_server/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "session.h"

namespace lomund::signal_server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Pause after a failed accept before trying again.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Serves as both the router's Outbox and the sessions' hooks, so the Router and the Session
// objects meet only through it.
class Server::Impl final : public Outbox, public SessionHooks {
 public:
  // Members are built in declaration order: options_ comes before router_, which reads grace and
  // holdJoins from it, and io_ before everything bound to it.
  explicit Impl(ServerOptions options)
      : options_(std::move(options)),
        acceptor_(io_),
        router_(*this, RouterOptions{options_.grace, options_.holdJoins}),
        delay_timer_(io_) {
    // TLS is used when either path is set; loading a missing or bad file throws out of the
    // constructor.
    if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.tlsCert);
      tls_->use_private_key_file(options_.tlsKey, asio::ssl::context::pem);
    }
    // make_address throws on a bad address. With port 0 the system picks one, and port_ reads back
    // the port actually bound.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options_.address), options_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    LOMUND_LOG_INFO("signal server listening on {}:{}{}", options_.address, port_, tls_ ? " (TLS)" : "");
    // The first accept is queued before the thread starts running the context.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() override { Stop(); }

  // joinable makes a second Stop a no-op. The acceptor and sessions are closed on the server
  // thread, then the context is stopped and joined, and only then are the sessions released.
  void Stop() {
    if (!thread_.joinable()) return;
    OnServerThread([this] {
      error_code ignored;
      acceptor_.close(ignored);
      DropSessions();
    });
    io_.stop();
    thread_.join();
    sessions_.clear();
  }

  std::uint16_t port() const { return port_; }
  bool secure() const { return tls_.has_value(); }

  // Runs `action` on the server's thread and waits for it; false once stopped.
  bool OnServerThread(std::function<void()> action) {
    // After stop a posted action would never run, so it is refused up front.
    if (!thread_.joinable() || io_.stopped()) return false;
    std::packaged_task<void()> task(std::move(action));
    auto done = task.get_future();
    asio::post(io_, [&task] { task(); });
    // Gives up after ten seconds and returns false if the action has not finished by then.
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  void DropSessions() {
    // Iterates a copy because Drop reaches Ended, which erases from sessions_.
    auto sessions = sessions_;
    for (auto& [id, session] : sessions) session->Drop();
  }

  // Sends raw data only to a session that exists and that the router knows, which is only after
  // its WebSocket upgrade and before its close.
  bool Inject(ConnectionId connection, const std::string& data, bool binary) {
    bool sent = false;
    OnServerThread([&] {
      const auto found = sessions_.find(connection);
      if (found == sessions_.end() || router_.Find(connection) == nullptr) return;
      found->second->Send(data, binary);
      sent = true;
    });
    return sent;
  }

  // Outbox.
  void Send(ConnectionId connection, std::string text) override {
    // The lookup happens when the action runs, since the session may have ended while the action
    // was held or delayed.
    Emit([this, connection, text = std::move(text)]() mutable {
      if (const auto found = sessions_.find(connection); found != sessions_.end()) {
        found->second->Send(std::move(text), false);
      }
    });
  }
  void Forward(ConnectionId connection, std::string text, ConnectionId sender) override {
    Emit([this, connection, sender, text = std::move(text)]() mutable {
      const auto found = sessions_.find(connection);
      // SendFrom is false when the sender has used up its share of the receiver's queue; then the
      // sender is dropped, not the receiver.
      if (found == sessions_.end() || found->second->SendFrom(sender, std::move(text))) return;
      LOMUND_LOG_WARN_LIMITED_FOR(sender, "connection {} closed: what it sent waits for connection {} to read it",
                                  sender, connection);
      if (const auto flooder = sessions_.find(sender); flooder != sessions_.end()) {
        const auto session = flooder->second;  // Drop takes it out of the map
        session->Drop();
      }
    });
  }
  void Close(ConnectionId connection) override {
    Emit([this, connection] {
      if (const auto found = sessions_.find(connection); found != sessions_.end()) found->second->Close();
    });
  }
  void ScheduleExpiry(const std::string& token, std::uint64_t generation) override {
    // The lambda keeps the timer alive through the shared_ptr; cancellation or a stopped context
    // arrives as an error and skips the expiry.
    auto timer = std::make_shared<asio::steady_timer>(io_, options_.grace);
    timer->async_wait([this, timer, token, generation](error_code error) {
      if (error) return;
      // Expiry goes through Route so its sends wait until the records reflect the ended share.
      Route([&] { router_.Expire(token, generation); });
    });
  }

  // SessionHooks.
  unsigned UpgradeRefusal() const override { return refuse_status_.load(); }
  bool NeverAnswerUpgrade() const override { return never_answer_.load(); }
  const std::string& PageDir() const override { return options_.pageDir; }
  // Not wrapped in Route: the router only adds an unregistered entry here, and the record shows
  // role none until the next refresh.
  void Opened(ConnectionId connection) override {
    LOMUND_LOG_INFO("connection {} opened", connection);
    router_.Opened(connection);
    std::lock_guard lock(records_lock_);
    records_[connection].id = connection;
    records_changed_.notify_all();
  }
  void Received(ConnectionId connection, std::string data, bool binary) override {
    Route([&] {
      // The router handles the frame whether or not records are kept; its parsed result goes into
      // the frame record.
      FrameRecord frame{Clock::now(), binary, {}, router_.Frame(connection, data, binary)};
      if (!options_.keepRecords) return;
      frame.data = std::move(data);
      std::lock_guard lock(records_lock_);
      if (auto found = records_.find(connection); found != records_.end()) found->second.frames.push_back(std::move(frame));
    });
  }
  void Pinged(ConnectionId connection) override {
    std::lock_guard lock(records_lock_);
    if (auto found = records_.find(connection); found != records_.end()) ++found->second.pings;
    records_changed_.notify_all();
  }
  // The session is removed first. A connection the router never saw (one that never upgraded) has
  // no routing state or record to update.
  void Ended(ConnectionId connection) override {
    sessions_.erase(connection);
    if (router_.Find(connection) == nullptr) return;
    Route([&] {
      router_.Closed(connection);
      std::lock_guard lock(records_lock_);
      // With records kept, a closed connection stays visible with open set to false; otherwise its
      // record goes.
      if (options_.keepRecords) {
        if (auto found = records_.find(connection); found != records_.end()) found->second.open = false;
      } else {
        records_.erase(connection);
      }
    });
  }

  // Switches.
  std::atomic<unsigned> refuse_status_{0};
  // Atomics because these switches are set from other threads and read on the server thread.
  std::atomic<bool> close_after_accept_{false};
  std::atomic<bool> never_answer_{false};
  // Routing delay in milliseconds; zero or less sends at once.
  std::atomic<std::int64_t> delay_ms_{0};

  // The router flag is changed on the server thread, as all router state is.
  void WithholdRegistration(bool enabled) {
    OnServerThread([&] { router_.WithholdRegistration(enabled); });
  }

  // Records.
  mutable std::mutex records_lock_;
  // Notified on every change to records_ or accepts_ so the Wait methods can re-check.
  mutable std::condition_variable records_changed_;
  std::map<ConnectionId, ConnectionRecord> records_;
  // Time of each accepted socket, filled only when records are kept.
  std::vector<Clock::time_point> accepts_;

 private:
  // Each completed accept queues the next one; closing the acceptor ends the loop with
  // operation_aborted.
  void Accept() {
    acceptor_.async_accept([this](error_code error, asio::ip::tcp::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) {
        // A full descriptor table leaves the connection pending and the
        // listener readable: wait instead of spinning.
        LOMUND_LOG_WARN_LIMITED("accept failed: {}", error.message());
        accept_backoff_.expires_after(kAcceptBackoff);
        accept_backoff_.async_wait([this](error_code waited) {
          if (!waited && acceptor_.is_open()) Accept();
        });
        return;
      }
      Accepted(std::move(socket));
      Accept();
    });
  }

  // The accept is recorded before close_after_accept_ is checked, so closed-at-once sockets still
  // count as attempts.
  void Accepted(asio::ip::tcp::socket socket) {
    if (options_.keepRecords) {
      std::lock_guard lock(records_lock_);
      accepts_.push_back(Clock::now());
      records_changed_.notify_all();
    }
    if (close_after_accept_.load()) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    // Ids start at 1 and grow by one per session.
    const ConnectionId id = next_id_++;
    auto session = MakeSession(*this, id, std::move(socket), tls_ ? &*tls_ : nullptr);
    // Stored before Start so the hooks can find the session as soon as it runs.
    sessions_[id] = session;
    session->Start();
  }

  // Runs one routing step; what it sends goes out once the records show its
  // outcome, so a client never sees a reply before the records do.
  template <typename Step>
  void Route(Step&& step) {
    // While routing_ is set, Emit holds outgoing actions instead of running them.
    routing_ = true;
    step();
    RefreshRecords();
    routing_ = false;
    // Held actions are released in their original order, after the records were refreshed.
    for (auto& action : std::exchange(held_, {})) Later(std::move(action));
  }

  void Emit(std::function<void()> action) {
    if (routing_) {
      held_.push_back(std::move(action));
    } else {
      Later(std::move(action));
    }
  }

  // Runs an outgoing action now, or after the routing delay, in order.
  void Later(std::function<void()> action) {
    const auto delay = std::chrono::milliseconds(delay_ms_.load());
    // A zero delay still queues when actions are pending, so a new action never overtakes them:
    // with two actions waiting from a 50 ms delay, an action emitted after the delay is set to 0
    // goes behind them.
    if (delay.count() <= 0 && delayed_.empty()) {
      action();
      return;
    }
    delayed_.emplace_back(Clock::now() + delay, std::move(action));
    // The timer is armed only for the first pending action; ArmDelay re-arms it for the rest.
    if (delayed_.size() == 1) ArmDelay();
  }

  void ArmDelay() {
    delay_timer_.expires_at(delayed_.front().first);
    delay_timer_.async_wait([this](error_code error) {
      if (error) return;
      // Runs every action that is due in queue order, then waits for the next.
      while (!delayed_.empty() && delayed_.front().first <= Clock::now()) {
        auto action = std::move(delayed_.front().second);
        delayed_.pop_front();
        action();
      }
      if (!delayed_.empty()) ArmDelay();
    });
  }

  // Copies role, token and peer from the router into each open record; closed records keep their
  // last values.
  void RefreshRecords() {
    std::lock_guard lock(records_lock_);
    for (auto& [id, record] : records_) {
      if (!record.open) continue;
      if (const Router::Connection* state = router_.Find(id)) {
        record.role = state->role;
        record.token = state->token;
        record.peer = state->peer;
      }
    }
    records_changed_.notify_all();
  }

  const ServerOptions options_;
  // Concurrency hint of one: the context is run by a single thread.
  asio::io_context io_{1};
  std::optional<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_backoff_{io_};
  std::uint16_t port_ = 0;
  Router router_;
  // Owns every live session; Ended removes its entry.
  std::map<ConnectionId, std::shared_ptr<Session>> sessions_;
  ConnectionId next_id_ = 1;
  asio::steady_timer delay_timer_;
  std::deque<std::pair<Clock::time_point, std::function<void()>>> delayed_;
  bool routing_ = false;
  std::vector<std::function<void()>> held_;
  std::thread thread_;
};

// Binding and listening happen in the Impl constructor, so a bad address, a port in use or a bad
// TLS file throws from here.
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port(); }

std::string Server::SignalUrl(const std::string& host) const {
  return fmt::format("{}://{}:{}/signal", impl_->secure() ? "wss" : "ws", host, port());
}

void Server::Stop() { impl_->Stop(); }

void Server::RefuseUpgrades(unsigned status) { impl_->refuse_status_.store(status); }
void Server::CloseAfterAccept(bool enabled) { impl_->close_after_accept_.store(enabled); }
void Server::NeverAnswerUpgrade(bool enabled) { impl_->never_answer_.store(enabled); }
void Server::WithholdRegistration(bool enabled) { impl_->WithholdRegistration(enabled); }
// Stored as a millisecond count and read by Later for each outgoing action.
void Server::DelayRouting(std::chrono::milliseconds delay) { impl_->delay_ms_.store(delay.count()); }
void Server::DropAll() {
  impl_->OnServerThread([this] { impl_->DropSessions(); });
}

bool Server::Inject(ConnectionId connection, const std::string& data, bool binary) {
  return impl_->Inject(connection, data, binary);
}

// Records come in id order, so the last open match is the most recently accepted connection with
// that role.
bool Server::InjectNewest(Role role, const std::string& data, bool binary) {
  std::optional<ConnectionId> newest;
  for (const ConnectionRecord& record : Connections()) {
    if (record.open && record.role == role) newest = record.id;
  }
  return newest && Inject(*newest, data, binary);
}

namespace {

// Copies the records; callers hold records_lock_ while it runs.
std::vector<ConnectionRecord> Snapshot(const std::map<ConnectionId, ConnectionRecord>& held) {
  std::vector<ConnectionRecord> records;
  records.reserve(held.size());
  for (const auto& [id, record] : held) records.push_back(record);
  return records;
}

}  // namespace

std::vector<ConnectionRecord> Server::Connections() const {
  std::lock_guard lock(impl_->records_lock_);
  return Snapshot(impl_->records_);
}

std::vector<Clock::time_point> Server::Accepts() const {
  std::lock_guard lock(impl_->records_lock_);
  return impl_->accepts_;
}

// accepts_ grows only when records are kept, so without them only a count of zero is met.
bool Server::WaitForAttempts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->records_lock_);
  return impl_->records_changed_.wait_for(lock, timeout, [&] { return impl_->accepts_.size() >= count; });
}

// The condition runs with records_lock_ held, so it must not call Connections or another locking
// method.
bool Server::WaitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->records_lock_);
  return impl_->records_changed_.wait_for(lock, timeout, [&] { return condition(Snapshot(impl_->records_)); });
}

std::optional<ConnectionRecord> Server::WaitForConnection(Role role, std::chrono::milliseconds timeout) const {
  std::optional<ConnectionRecord> found;
  WaitFor(
      [&](const std::vector<ConnectionRecord>& records) {
        // Walks from the highest id down, so the newest open connection with the role wins.
        for (auto record = records.rbegin(); record != records.rend(); ++record) {
          if (record->open && record->role == role) {
            found = *record;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<FrameRecord> Server::WaitForFrame(
    const std::function<bool(const ConnectionRecord&, const FrameRecord&)>& match,
    std::chrono::milliseconds timeout) const {
  std::optional<FrameRecord> found;
  WaitFor(
      [&](const std::vector<ConnectionRecord>& records) {
        // The first match in connection-id order, then in frame order, is returned.
        for (const ConnectionRecord& record : records) {
          for (const FrameRecord& frame : record.frames) {
            if (match(record, frame)) {
              found = frame;
              return true;
            }
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace lomund::signal_server
