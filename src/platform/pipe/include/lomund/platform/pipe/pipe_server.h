#pragma once
// The server side of the local pipe: one listening socket standing in for a
// named pipe instance, its accepted connections, and the cancel event that
// ends every wait of the serving thread. The socket is an AF_UNIX one in the
// user's pipe folder, or, for a "tcp://127.0.0.1:..." name, a TCP socket on
// 127.0.0.1 that admits only callers that prove they know its token. Either
// admits only the user's own processes and the system's.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lomund::platform::pipe {

// A manual-reset event on an eventfd: once signalled it stays signalled.
class CancelEvent {
 public:
  // Null with errno set when the event cannot be made.
  static std::unique_ptr<CancelEvent> Create();
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  void Signal() noexcept;
  bool IsSignalled() const noexcept;
  int fd() const noexcept { return fd_; }

 private:
  explicit CancelEvent(int fd) : fd_(fd) {}
  int fd_;
};

enum class WaitResult { Ready, Closed, Failed, TimedOut, Cancelled, Refused };

// One accepted client; closing it is the disconnect.
class PipeConnection {
 public:
  PipeConnection() = default;
  explicit PipeConnection(int fd) : fd_(fd) {}
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;

  // The uid of the connected process, -1 when it cannot be told.
  uid_t PeerUid() const noexcept;
  // Reads one line of at most `room` bytes, line feed included, byte by byte
  // so that nothing after it is taken: true with *line_length set (line feed
  // not counted) when the whole line came before deadline.
  bool ReadLine(char* into, std::size_t room, std::size_t* line_length, const CancelEvent& cancel,
                std::chrono::steady_clock::time_point deadline) noexcept;
  // Waits until deadline for bytes and reads what is there into `into`:
  // Ready with *got set, Closed at the end of the stream, Failed, TimedOut or
  // Cancelled.
  WaitResult Read(char* into, std::size_t room, std::size_t* got, const CancelEvent& cancel,
                  std::chrono::steady_clock::time_point deadline) noexcept;
  // One send that never waits and never raises SIGPIPE; the result is ignored
  // because a client that gave up must not disturb the server.
  void SendIgnoringResult(std::string_view bytes) noexcept;

 private:
  int fd_ = -1;
};

// The one listening socket of a pipe name. A stale socket left by an earlier
// process is replaced; a live one is never taken over.
class PipeListener {
 public:
  enum class Failure { None, Folder, Socket };

  explicit PipeListener(const std::string& pipe_name);
  ~PipeListener();  // closes, and removes the socket file while it is still ours
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  Failure failure() const noexcept { return failure_; }
  int error() const noexcept { return error_; }  // the errno of the failure
  // The name callers use: the given one, or for "tcp://127.0.0.1:0/" the
  // chosen port and token. It holds the token, so it is never logged.
  const std::string& served_name() const noexcept { return served_name_; }
  // served_name() without its token, for logs.
  std::string LoggableName() const;
  bool IsTcp() const noexcept { return !token_.empty(); }

  // Waits for the next client and admits it: Ready with *connection set;
  // Refused when a client was turned away (another user's process, or a TCP
  // caller whose proof of the token failed or was late), which is logged;
  // Cancelled; or Failed (a failed accept; the listener stays usable).
  // Several threads may accept on one listener at once.
  WaitResult Accept(const CancelEvent& cancel, PipeConnection* connection) noexcept;

 private:
  int ListenLocal();
  int ListenTcp(unsigned port);
  bool Admit(PipeConnection& connection, const CancelEvent& cancel, bool* cancelled) const noexcept;
  // The exchange of proofs with a TCP caller: true when the caller proved it
  // knows the token, after the server proved it first.
  bool ProvedToken(PipeConnection& connection, const CancelEvent& cancel) const;

  std::string served_name_;
  std::string path_;   // the socket file; empty for TCP
  std::string token_;  // TCP only
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Failure failure_ = Failure::None;
  int error_ = 0;
};

}  // namespace lomund::platform::pipe
