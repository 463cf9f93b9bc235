/*
 * Runs one signalling connection at a time on a worker thread, as host or viewer. Each attempt
 * opens a WebSocket, sends the registration when the socket opens and hands text messages to the
 * SignalDispatcher. The worker then waits until the socket closes or Stop is called. It reconnects
 * after a delay that grows while registrations fail, unless the client was stopped or refused. The
 * live socket is published under socket_lock_ so that Send and Stop can reach it from other
 * threads.
 */
#include "lomund/transport/signal_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/log_text.h"
#include "lomund/rtc/web_socket.h"
#include "signal_dispatcher.h"

namespace lomund::transport {
namespace {

enum class Role { host, viewer };

// The flags of one connection. The socket's handlers hold it by shared
// ownership, so a late event lands here even after the connection is over.
// Handlers that reach the client count themselves in `busy`; once the
// connection is over (`over`) none starts, and the worker waits for those
// still running before it leaves the connection.
struct Session {
  // Guards all fields below and is the mutex that changed waits with.
  std::mutex lock;
  std::condition_variable changed;
  bool closed = false;
  // Copied in and out of Dispatch on each message, and read by the worker once the connection is
  // over.
  bool registered = false;
  bool over = false;
  int busy = 0;
  std::string error;  // the socket's error text, when it reported one

  // Fails once the connection is over, so a late socket event touches nothing but this Session.
  bool Enter() {
    std::lock_guard hold(lock);
    if (over) return false;
    ++busy;
    return true;
  }
  void Leave() {
    std::lock_guard hold(lock);
    --busy;
    // Wakes the worker's wait for busy to reach zero.
    changed.notify_all();
  }
  void MarkClosed() {
    std::lock_guard hold(lock);
    closed = true;
    changed.notify_all();
  }
};

class Client final : public SignalClient {
 public:
  Client(const SignalConfig& config, Role role) : config_(config), role_(role) {}
  ~Client() override { Stop(); }

  void OnRegistered(std::function<void()> callback) override { dispatcher_.OnRegistered(std::move(callback)); }
  void OnRefused(std::function<void(const std::string&)> callback) override {
    dispatcher_.OnRefused(std::move(callback));
  }
  void OnPeer(std::function<void(const std::string&, const PeerIdentity&)> callback) override {
    dispatcher_.OnPeer(std::move(callback));
  }
  void OnPeerGone(std::function<void(const std::string&)> callback) override {
    dispatcher_.OnPeerGone(std::move(callback));
  }
  void OnAnswer(std::function<void(const std::string&, const std::string&)> callback) override {
    dispatcher_.OnAnswer(std::move(callback));
  }
  // Each send returns false when no socket is open or the send throws.
  bool SendOffer(const std::string& peer, const std::string& sdp) override { return Send(OfferMessage(peer, sdp)); }
  bool Deny(const std::string& peer) override { return Send(DenyMessage(peer)); }
  void OnMedia(std::function<void(const StreamMedia&)> callback) override { dispatcher_.OnMedia(std::move(callback)); }
  void OnOffer(std::function<void(const std::string&)> callback) override { dispatcher_.OnOffer(std::move(callback)); }
  bool SendAnswer(const std::string& sdp) override { return Send(AnswerMessage(sdp)); }

  void Start() override {
    bool expected = false;
    // Only the first Start creates the worker; later calls while running do nothing.
    if (!running_.compare_exchange_strong(expected, true)) return;
    worker_ = std::thread([this] { Run(); });
  }

  void Stop() override {
    bool expected = true;
    // Only the call that flips running_ from true does the work, so Stop after Stop, or before
    // Start, returns at once.
    if (!running_.compare_exchange_strong(expected, false)) return;
    {
      std::lock_guard lock(wake_lock_);
      // Wakes a worker sleeping out a reconnect delay.
      wake_.notify_all();
    }
    {
      std::lock_guard lock(socket_lock_);
      // Force-closes the published socket, then joins the worker.
      if (socket_) ForceClose(*socket_);
    }
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread();
  }

  bool IsRegistered() const override { return dispatcher_.registered(); }
  std::uint64_t Reconnects() const override { return reconnects_.load(); }
  SignalFailure Failure() const override { return failure_.load(); }

 private:
  static void ForceClose(rtc::WebSocket& socket) {
    try {
      socket.forceClose();
    } catch (const std::exception&) {
      // Closing is best effort.
    }
  }

  void Run() {
    std::uint32_t delay_ms = 0;
    while (running_.load()) {
      if (delay_ms > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
        std::unique_lock lock(wake_lock_);
        // Returns early when Stop clears running_ during the delay.
        wake_.wait_until(lock, until, [this] { return !running_.load(); });
        if (!running_.load()) return;
      }
      const bool registered = OpenAndServe();
      // A refusal ends the loop for good, as does Stop.
      if (!running_.load() || dispatcher_.refused()) return;
      // Example: after three failed attempts without registering, the delays run 500, 1000 and
      // 1500 ms. A registered connection resets the delay to 0, so the next attempt is immediate.
      delay_ms = NextReconnectDelay(delay_ms, registered);
      reconnects_.fetch_add(1);
    }
  }

  std::string Registration() const {
    // A host sends its token, secret and optional media; a viewer sends its token with its
    // identity and display name.
    if (role_ == Role::host) return WriteSignalMessage(HostMessage(config_.token, config_.secret, config_.media));
    return WriteSignalMessage(JoinMessage(config_.token, PeerIdentity{config_.identity, config_.displayName}));
  }

  // Returns whether this connection registered, which decides the next delay.
  bool OpenAndServe() {
    auto socket = std::make_shared<rtc::WebSocket>();
    auto session = std::make_shared<Session>();
    std::weak_ptr<rtc::WebSocket> weak_socket = socket;
    socket->onOpen([this, session, weak_socket] {
      const auto opened = weak_socket.lock();
      if (!opened || !session->Enter()) return;
      // An open socket clears any failure reason, so a later repeat of the same reason is warned
      // about again.
      failure_.store(SignalFailure::none);
      try {
        opened->send(Registration());
      } catch (const std::exception& error) {
        LOMUND_LOG_WARN("register failed: {}", error.what());
      }
      session->Leave();
    });
    socket->onMessage([this, session](rtc::message_variant message) {
      const auto* text = std::get_if<std::string>(&message);
      // Binary messages are ignored.
      if (text == nullptr || !session->Enter()) return;
      bool registered = false;
      {
        std::lock_guard lock(session->lock);
        registered = session->registered;
      }
      // The session's flag is handed to Dispatch and written back afterwards, so it survives from
      // one message to the next within this connection.
      dispatcher_.Dispatch(*text, registered);
      {
        std::lock_guard lock(session->lock);
        session->registered = registered;
      }
      session->Leave();
    });
    socket->onClosed([session] { session->MarkClosed(); });
    socket->onError([session](const std::string& error) {
      LOMUND_LOG_DEBUG("socket error: {}", OutsideTextForLog(error));
      {
        std::lock_guard lock(session->lock);
        session->error = error;
      }
      // The error text is stored before the session is marked closed, so the worker reads it after
      // its wait ends.
      session->MarkClosed();
    });
    {
      std::lock_guard lock(socket_lock_);
      socket_ = socket;
    }
    // Stop may have run before the socket was published; it will not see it.
    if (!running_.load()) ForceClose(*socket);
    try {
      socket->open(config_.url);
    } catch (const std::exception& error) {
      LOMUND_LOG_WARN("could not open {}: {}", RedactUrl(config_.url), OutsideTextForLog(error.what()));
      failure_.store(SignalFailure::other);
      // A failed open marks the session closed at once, so the wait below returns.
      session->MarkClosed();
    }
    bool registered = false;
    std::string error;
    {
      std::unique_lock lock(session->lock);
      // First wait until the socket closes or the client stops. Then set over so no new handler
      // enters, and wait for those already inside to leave.
      session->changed.wait(lock, [&] { return session->closed || !running_.load(); });
      session->over = true;
      session->changed.wait(lock, [&] { return session->busy == 0; });
      registered = session->registered;
      error = session->error;
    }
    // A reason is recorded only when the socket reported an error and the client is still running.
    if (!error.empty() && running_.load()) NoteFailure(FailureOf(socket->connectFailure()), error);
    dispatcher_.ClearRegistered();
    {
      std::lock_guard lock(socket_lock_);
      socket_.reset();
    }
    // Closed again after it is unpublished, so Send can no longer pick it up.
    ForceClose(*socket);
    if (running_.load() && !dispatcher_.refused()) LOMUND_LOG_INFO("socket closed, reconnecting");
    return registered;
  }

  static SignalFailure FailureOf(rtc::WebSocket::ConnectFailure failure) {
    using Connect = rtc::WebSocket::ConnectFailure;
    switch (failure) {
      case Connect::none: return SignalFailure::none;
      case Connect::no_such_host: return SignalFailure::no_such_host;
      case Connect::refused: return SignalFailure::refused;
      case Connect::untrusted: return SignalFailure::certificate_not_trusted;
      case Connect::no_answer: return SignalFailure::no_answer;
      case Connect::other: break;
    }
    // Also reached for a value outside the enum.
    return SignalFailure::other;
  }

  // A connection ended; one that never opened says why at warn, once for
  // each change of reason.
  void NoteFailure(SignalFailure failure, const std::string& error) {
    if (failure == SignalFailure::none) return;
    // The exchange both records the reason and detects a repeat. The same reason twice in a row
    // gives only one warning.
    if (failure_.exchange(failure) == failure) return;
    LOMUND_LOG_WARN("cannot reach the signal server at {}: {} ({})", RedactUrl(config_.url),
                    SignalFailureText(failure), OutsideTextForLog(error));
  }

  bool Send(const nlohmann::json& message) {
    std::shared_ptr<rtc::WebSocket> socket;
    {
      std::lock_guard lock(socket_lock_);
      // The socket is copied under the lock and used outside it, so the worker can unpublish the
      // socket during a send without destroying it.
      socket = socket_;
    }
    if (!socket) return false;
    try {
      if (!socket->isOpen()) return false;
      return socket->send(WriteSignalMessage(message));
    } catch (const std::exception& error) {
      LOMUND_LOG_DEBUG("send failed: {}", error.what());
      return false;
    }
  }

  const SignalConfig config_;
  const Role role_;
  SignalDispatcher dispatcher_;
  std::mutex socket_lock_;
  std::shared_ptr<rtc::WebSocket> socket_;
  std::mutex wake_lock_;
  std::condition_variable wake_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<SignalFailure> failure_{SignalFailure::none};
  std::thread worker_;
};

}  // namespace

std::unique_ptr<SignalClient> CreateHostSignalClient(const SignalConfig& config) {
  // A host needs both a token and a secret; a viewer needs only a token.
  LOMUND_CHECK(!config.token.empty(), "a host needs a token");
  LOMUND_CHECK(!config.secret.empty(), "a host needs a secret");
  return std::make_unique<Client>(config, Role::host);
}

std::unique_ptr<SignalClient> CreateViewerSignalClient(const SignalConfig& config) {
  LOMUND_CHECK(!config.token.empty(), "a viewer needs a token");
  return std::make_unique<Client>(config, Role::viewer);
}

std::string_view SignalFailureText(SignalFailure failure) {
  switch (failure) {
    // none maps to an empty view, and other or unknown values map to "failed".
    case SignalFailure::none: return {};
    case SignalFailure::certificate_not_trusted: return "certificate not trusted";
    case SignalFailure::refused: return "refused";
    case SignalFailure::no_such_host: return "no such host";
    case SignalFailure::no_answer: return "no answer";
    case SignalFailure::other: break;
  }
  return "failed";
}

std::uint32_t NextReconnectDelay(std::uint32_t previous_ms, bool registered) {
  if (registered) return 0;
  // Grows by 500 ms per failed connection and is capped at 10000 ms. Example: 9800 gives 10000.
  return std::min<std::uint32_t>(previous_ms + 500, 10'000);
}

}  // namespace lomund::transport
