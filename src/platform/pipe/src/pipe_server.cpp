/*
 * Runs the server side of the local pipe, on an AF_UNIX socket file or on a loopback TCP port.
 * PipeListener's constructor binds and listens; each serving thread then calls Accept, which waits
 * on the listening socket and the shared CancelEvent. Accept then passes the new PipeConnection
 * through Admit: the peer's uid check first, then, for TCP only, the token exchange in
 * ProvedToken. Every wait, from accept to each byte of a line, goes through WaitReadable.
 * Signalling the one CancelEvent therefore ends all of them at once.
 */
#include "lomund/platform/pipe/pipe_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/platform/net/peer_owner.h"
#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/platform/pipe/tcp_pipe_name.h"
#include "lomund/platform/pipe/tcp_pipe_proof.h"
#include "pipe_token.h"

namespace lomund::platform::pipe {
namespace {

// Each line of a TCP caller's proof must come within the stub's own read
// budget of the server's last word: a slower caller is no stub, and is not
// waited for.
constexpr std::chrono::milliseconds kProofStepTimeLimit{150};
// Callers of the TCP form may arrive together (several video players); each
// is served by one of the service's threads, the rest wait their turn here.
constexpr int kTcpBacklog = 64;

// Polls fd and the cancel event; the event wins when both are ready.
WaitResult WaitReadable(int fd, const CancelEvent& cancel, int timeout_ms) noexcept {
  // Slot 1 is the cancel eventfd. It stays readable once written, so every poll on it returns at
  // once after Signal.
  pollfd waiting[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
  const int ready = ::poll(waiting, 2, timeout_ms);
  // An interrupted poll is reported as TimedOut, so Read retries it while its deadline has not
  // passed.
  if (ready < 0) return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
  if (waiting[1].revents != 0) return WaitResult::Cancelled;
  if (ready == 0) return WaitResult::TimedOut;
  return WaitResult::Ready;
}

// Converts a deadline into a poll timeout in whole milliseconds.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounding up keeps a deadline 0.4 ms away at 1 ms rather than 0, so the poll does not return
  // early and spin.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives 0 (poll returns at once); one too far ahead is capped at
  // INT_MAX, since poll takes an int.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

std::unique_ptr<CancelEvent> CancelEvent::Create() {
  // Non-blocking, so a Signal can never block the signalling thread.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::unique_ptr<CancelEvent>(new CancelEvent(fd));
}

CancelEvent::~CancelEvent() { ::close(fd_); }

void CancelEvent::Signal() noexcept {
  const std::uint64_t one = 1;
  // The counter is never read back, so the eventfd stays readable for good; that is what makes the
  // event manual-reset.
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

bool CancelEvent::IsSignalled() const noexcept {
  pollfd waiting{fd_, POLLIN, 0};
  // A zero timeout makes this a check, not a wait.
  return ::poll(&waiting, 1, 0) > 0;
}

PipeConnection::~PipeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from connection is left holding -1, so its destructor closes nothing.
PipeConnection::PipeConnection(PipeConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the new one is taken over, so it does not leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

uid_t PipeConnection::PeerUid() const noexcept { return net::PeerOwner(fd_); }

bool PipeConnection::ReadLine(char* into, std::size_t room, std::size_t* line_length, const CancelEvent& cancel,
                              std::chrono::steady_clock::time_point deadline) noexcept {
  // Reads one byte per call so that bytes after the line feed stay in the socket for whoever reads
  // next. If `room` bytes arrive without a line feed, the result is false.
  for (std::size_t filled = 0; filled < room;) {
    std::size_t got = 0;
    if (Read(into + filled, 1, &got, cancel, deadline) != WaitResult::Ready) return false;
    // With `room` 65, a 64-digit nonce plus its line feed fits exactly, giving *line_length 64.
    if (into[filled] == '\n') {
      *line_length = filled;
      return true;
    }
    filled += got;
  }
  return false;
}

WaitResult PipeConnection::Read(char* into, std::size_t room, std::size_t* got, const CancelEvent& cancel,
                                std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    const WaitResult waited = WaitReadable(fd_, cancel, MillisecondsUntil(deadline));
    // Only a timeout that really reached the deadline ends the wait; an early return from poll,
    // such as one after EINTR, is polled again.
    if (waited == WaitResult::TimedOut && std::chrono::steady_clock::now() < deadline) continue;
    if (waited != WaitResult::Ready) return waited;
    // MSG_DONTWAIT keeps the accepted socket, which is blocking, from stalling the thread when
    // readiness turned out to be spurious.
    const ssize_t n = ::recv(fd_, into, room, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return WaitResult::Ready;
    }
    if (n == 0) return WaitResult::Closed;
    // EAGAIN means the readiness vanished before the read, so the loop waits again until the
    // deadline.
    if (errno != EINTR && errno != EAGAIN) return WaitResult::Failed;
  }
}

void PipeConnection::SendIgnoringResult(std::string_view bytes) noexcept {
  [[maybe_unused]] const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

PipeListener::PipeListener(const std::string& pipe_name) : served_name_(pipe_name) {
  if (IsTcpPipeName(pipe_name.c_str())) {
    TcpPipeName tcp;
    if (!ParseTcpPipeName(pipe_name.c_str(), &tcp) || tcp.port != 0 || tcp.token_length != 0) {
      failure_ = Failure::Socket;
      error_ = EINVAL;
      return;
    }
    token_ = RandomHexDigits(kTcpTokenLength / 2);
    // The crypto library sets itself up on first use; done here, the first
    // caller's exchange does not wait for it.
    if (!token_.empty()) TcpProof(token_, kServerProofLabel, token_, token_);
    // When the token could not be made, errno from the random source becomes the failure.
    error_ = token_.empty() ? errno : ListenTcp(tcp.port);
  } else {
    SocketPath path;
    error_ = SocketPathFor(pipe_name.c_str(), path);
    if (error_ != 0) {
      failure_ = Failure::Socket;
      return;
    }
    path_ = path;
    error_ = EnsureFolderOf(path);
    if (error_ != 0) {
      failure_ = Failure::Folder;
      return;
    }
    error_ = ListenLocal();
  }
  // On any failure the listener is left with no descriptor and no token, so IsTcp is false and the
  // destructor removes nothing.
  if (error_ != 0) {
    failure_ = Failure::Socket;
    token_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

std::string PipeListener::LoggableName() const {
  if (token_.empty()) return served_name_;
  return served_name_.substr(0, served_name_.size() - token_.size());
}

int PipeListener::ListenTcp(unsigned port) {
  // Non-blocking, so an accept that loses the race to another thread returns EAGAIN instead of
  // blocking.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to loopback only, so no other host can reach the port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  if (::listen(fd_, kTcpBacklog) != 0) return errno;
  socklen_t size = sizeof address;
  // With port 0 the kernel chose the port; getsockname reads it back, so that served_name_ can
  // carry it, e.g. 40123.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return errno;
  served_name_ = kTcpPipePrefix + std::to_string(ntohs(address.sin_port)) + "/" + token_;
  return 0;
}

int PipeListener::ListenLocal() {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy includes the terminating NUL of the path.
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(fd_, raw, sizeof address) != 0) {
    if (errno != EADDRINUSE) return errno;
    // Someone's socket file is in the way: replace it only when it is a socket
    // that nobody listens on any more.
    struct stat existing {};
    // Only an existing socket file is a candidate for replacement; a regular file or a missing
    // entry keeps the EADDRINUSE.
    if (::lstat(path_.c_str(), &existing) != 0 || !S_ISSOCK(existing.st_mode)) return EADDRINUSE;
    int probe_error = 0;
    const int probe = ConnectPipe(path_.c_str(), 0, &probe_error);
    if (probe >= 0) ::close(probe);
    // Only a probe that fails with ENOENT lets the file be unlinked and bound again. A probe that
    // connects, or fails any other way, leaves the file alone.
    if (probe >= 0 || probe_error != ENOENT) return EADDRINUSE;
    ::unlink(path_.c_str());
    if (::bind(fd_, raw, sizeof address) != 0) return errno;
  }
  // A backlog of 0 still queues one client: the one that waits for the
  // instance while another is being served.
  if (::listen(fd_, 0) != 0) {
    // The socket file was just bound by us, so it is removed before returning the error.
    const int error = errno;
    ::unlink(path_.c_str());
    return error;
  }
  // The file's device and inode are recorded so that the destructor can tell later whether the
  // file is still ours.
  struct stat bound {};
  if (::stat(path_.c_str(), &bound) == 0) {
    device_ = bound.st_dev;
    inode_ = bound.st_ino;
  }
  return 0;
}

PipeListener::~PipeListener() {
  // A failed constructor left fd_ at -1, so there is nothing to close or remove.
  if (fd_ < 0) return;
  ::close(fd_);
  if (path_.empty()) return;
  struct stat current {};
  // If another process has since replaced the file at this path, its device or inode differs and
  // that file is kept.
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

WaitResult PipeListener::Accept(const CancelEvent& cancel, PipeConnection* connection) noexcept {
  int client = -1;
  while (client < 0) {
    // No timeout: only the listening socket or the cancel event ends this wait.
    const WaitResult waited = WaitReadable(fd_, cancel, -1);
    // With no timeout, TimedOut can only come from an interrupted poll, and it is reported as
    // Failed.
    if (waited != WaitResult::Ready) return waited == WaitResult::TimedOut ? WaitResult::Failed : waited;
    client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Another of the service's threads may have taken the caller first.
    if (client < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return WaitResult::Failed;
  }
  // Owning the descriptor here means a refused client is closed when `accepted` goes out of scope.
  PipeConnection accepted(client);
  bool cancelled = false;
  if (!Admit(accepted, cancel, &cancelled)) return cancelled ? WaitResult::Cancelled : WaitResult::Refused;
  *connection = std::move(accepted);
  return WaitResult::Ready;
}

// Refusals are told apart from cancellation through *cancelled, which is set only after a failed
// token exchange.
bool PipeListener::Admit(PipeConnection& connection, const CancelEvent& cancel, bool* cancelled) const noexcept {
  try {
    const uid_t peer = connection.PeerUid();
    // The uid is checked before any token exchange, so another user's process never sees a nonce
    // or a proof.
    if (!net::IsAdmittedOwner(peer)) {
      LOMUND_LOG_WARN_LIMITED_FOR(peer, "refused a client of uid {}", static_cast<long>(static_cast<int>(peer)));
      return false;
    }
    // A local socket has no token, so the uid check alone admits the client.
    if (token_.empty() || ProvedToken(connection, cancel)) return true;
    *cancelled = cancel.IsSignalled();
    if (!*cancelled) LOMUND_LOG_WARN_LIMITED("refused a client without the pipe's token");
    return false;
  } catch (...) {
    return false;  // a log line that could not be formatted
  }
}

bool PipeListener::ProvedToken(PipeConnection& connection, const CancelEvent& cancel) const {
  // Room for 64 hex digits plus the line feed.
  char caller_nonce[kTcpNonceLength + 1];
  std::size_t length = 0;
  // Each step has its own 150 ms deadline, counted from the moment the server starts waiting for
  // that step.
  if (!connection.ReadLine(caller_nonce, sizeof caller_nonce, &length, cancel,
                           std::chrono::steady_clock::now() + kProofStepTimeLimit) ||
      length != kTcpNonceLength || !AreHexDigits(caller_nonce, length)) {
    return false;
  }
  const std::string_view caller(caller_nonce, kTcpNonceLength);
  // A fresh server nonce for each exchange, so a proof seen once cannot be replayed.
  const std::string server = RandomHexDigits(kTcpNonceBytes);
  const std::string server_proof = TcpProof(token_, kServerProofLabel, caller, server);
  const std::string expected = TcpProof(token_, kClientProofLabel, caller, server);
  // Both proofs are made before anything is sent, so a failure in making them ends the exchange
  // with nothing on the wire.
  if (server.empty() || server_proof.empty() || expected.empty()) return false;
  connection.SendIgnoringResult(server + " " + server_proof + "\n");

  char proof[kTcpProofLength + 1];
  // The caller's proof is compared in constant time against the one the server expects.
  return connection.ReadLine(proof, sizeof proof, &length, cancel,
                             std::chrono::steady_clock::now() + kProofStepTimeLimit) &&
         length == kTcpProofLength && TokensMatch(proof, expected.data(), length);
}

}  // namespace lomund::platform::pipe
