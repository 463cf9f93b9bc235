/*
 * Serves RTSP on the loopback address, with one thread for each player connection. Start binds the
 * listener and starts AcceptLoop on its own thread. Each accepted socket is checked for its peer's
 * owner and the connection cap, recorded in live_sockets_, and handed to a RunClient thread. That
 * thread runs an RtspSession, removes the socket, closes it and sets its done flag, so that a
 * later ReapFinishedClients can join it. Stop clears running_ and shuts down the listener and
 * every live socket to wake blocked waits, then joins the threads. live_sockets_ is shared with
 * the client threads under live_sockets_mutex_, while client_threads_ is touched by the accept
 * thread and, only after joining it, by Stop.
 */
#include "lomund/daemon/rtsp_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/platform/net/peer_owner.h"
#include "lomund/platform/net/socket.h"
#include "rtsp_session.h"
#include "rtsp_stream_delivery.h"

namespace lomund::daemon {
namespace net = platform::net;

namespace {
constexpr int kAcceptWaitMs = 200;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
}  // namespace

// The errno of the failed bind is kept with the port, so a caller can tell this failure apart from
// others.
PortUnavailable::PortUnavailable(std::uint16_t port, int error, const std::source_location& location)
    : Error(fmt::format("rtsp: could not bind {}:{} ({})", kLoopback, port, error), location),
      port_(port),
      error_(error) {}

RtspServer::RtspServer(Lookup lookup, TimestampBase timestamp_base)
    : lookup_(std::move(lookup)),
      timestamp_base_(std::move(timestamp_base)),
      deliveries_(std::make_unique<StreamDeliveries>()) {}

RtspServer::~RtspServer() {
  Stop();
}

void RtspServer::Start(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the listener from being inherited across exec.
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  LOMUND_CHECK(listener != INVALID_SOCKET, "rtsp: socket() failed with {}", errno);
  // owned closes the listener if a check below throws, until release hands it to listener_.
  net::Fd owned(listener);

  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  LOMUND_CHECK(::inet_pton(AF_INET, kLoopback, &address.sin_addr) == 1, "rtsp: inet_pton failed");

  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    owned.reset();
    throw PortUnavailable(port, error, std::source_location::current());
  }
  if (::listen(listener, SOMAXCONN) != 0) {
    const int error = errno;
    owned.reset();
    LOMUND_FAIL("rtsp: listen failed ({})", error);
  }
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  // With port 0 the system chooses the port; getsockname reads back the one actually bound.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0) {
    port_ = ntohs(bound.sin_port);
  }

  listener_ = owned.release();
  running_ = true;
  // If the thread cannot be created, running_ and the listener are undone so that Stop and the
  // destructor find nothing to do.
  try {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  } catch (...) {
    running_ = false;
    ::close(listener_);
    listener_ = INVALID_SOCKET;
    throw;
  }
  LOMUND_LOG_INFO("listening {}:{}", kLoopback, port_);
}

void RtspServer::Stop() {
  // exchange makes only the first call do the work, so the destructor calling Stop after an
  // explicit Stop is a no-op.
  if (!running_.exchange(false)) {
    return;
  }
  // Shutting the sockets down wakes the accept thread's wait and any session
  // blocked in a send to a player that stopped reading.
  if (listener_ != INVALID_SOCKET) {
    net::Shutdown(listener_);
  }
  {
    std::lock_guard lock(live_sockets_mutex_);
    for (const SOCKET s : live_sockets_) {
      net::Shutdown(s);
    }
  }
  // The accept thread is joined before client_threads_ is read, because the loop still pushes to
  // and erases from it.
  if (accept_thread_.joinable()) {
    accept_thread_.join();
  }
  if (listener_ != INVALID_SOCKET) {
    ::close(listener_);
    listener_ = INVALID_SOCKET;
  }
  // The client threads end on their own once their sockets are shut down and running_ is false;
  // each closes its own socket.
  for (auto& client : client_threads_) {
    if (client.thread.joinable()) {
      client.thread.join();
    }
  }
  client_threads_.clear();
}

void RtspServer::AcceptLoop() {
  while (running_) {
    // Joining finished clients on every turn keeps client_threads_ from growing with threads that
    // have ended.
    ReapFinishedClients();
    // The 200 ms wait bounds how long a cleared running_ goes unnoticed.
    if (!net::PollReadable(listener_, kAcceptWaitMs) || !running_) {
      continue;
    }
    const SOCKET s = net::Accept(listener_);
    if (s == INVALID_SOCKET) {
      // A full descriptor table leaves the connection pending and the
      // listener readable: back off instead of spinning.
      if (running_) {
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    // Players run as the user: other users' processes must not take the
    // connections that are there for them.
    if (const uid_t owner = net::PeerOwner(s); !net::IsAdmittedOwner(owner)) {
      LOMUND_LOG_WARN_LIMITED_FOR(owner, "refused a connection of uid {}", static_cast<int>(owner));
      ::close(s);
      continue;
    }
    {
      std::lock_guard lock(live_sockets_mutex_);
      // kMaxRtspConnections counts open connections, so a new player is refused until one of them
      // closes.
      if (live_sockets_.size() >= kMaxRtspConnections) {
        // Idle connections must not lock every new player out.
        LOMUND_LOG_WARN_LIMITED("refused a connection: {} players connected", live_sockets_.size());
        ::close(s);
        continue;
      }
      live_sockets_.insert(s);
      // Stop may have swept live_sockets_ before this insert; this socket is shut down here so its
      // session ends at once.
      if (!running_) {
        net::Shutdown(s);  // Stop has already swept the live sockets
      }
    }
    // Client numbers start at 1 and are never reused.
    const std::uint64_t client = client_counter_.fetch_add(1) + 1;
    // The flag is shared with the client thread, which sets it when it is done.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Should the thread not start, the socket leaves the set and is closed here, since no
    // RunClient will do it.
    try {
      client_threads_.push_back({std::thread([this, s, client, done] { RunClient(s, client, done); }), done});
    } catch (const std::exception& e) {
      LOMUND_LOG_WARN_LIMITED("client {} failed: {}", client, e.what());
      {
        std::lock_guard lock(live_sockets_mutex_);
        live_sockets_.erase(s);
      }
      ::close(s);
    }
  }
}

void RtspServer::ReapFinishedClients() {
  for (auto it = client_threads_.begin(); it != client_threads_.end();) {
    // done is set as RunClient's last step, so this join waits at most for that thread to return.
    if (it->done->load()) {
      it->thread.join();
      it = client_threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void RtspServer::RunClient(SOCKET s, std::uint64_t client, const std::shared_ptr<std::atomic<bool>>& done) {
  try {
    // Exceptions are caught so that the socket is always removed and closed and done is always
    // set.
    ServeConnection(s, client);
  } catch (const std::exception& e) {
    LOMUND_LOG_WARN_LIMITED_FOR(client, "client {} failed: {}", client, e.what());
  }
  {
    // Out of the set before the descriptor is closed, so Stop never shuts
    // down a number the system has handed out again.
    std::lock_guard lock(live_sockets_mutex_);
    live_sockets_.erase(s);
  }
  ::close(s);
  LOMUND_LOG_INFO("client={} disconnected", client);
  done->store(true);
}

void RtspServer::ServeConnection(SOCKET s, std::uint64_t client) {
  LOMUND_LOG_INFO("client={} connected", client);
  net::SetNoDelay(s);
  // Every session shares running_ and the single StreamDeliveries by reference, so Stop and the
  // stream deliveries reach all of them.
  RtspSession session({.socket = s,
                       .client = client,
                       .lookup = lookup_,
                       .timestamp_base = timestamp_base_,
                       .running = running_,
                       .port = port_,
                       .deliveries = *deliveries_});
  session.Serve();
}

}  // namespace lomund::daemon
