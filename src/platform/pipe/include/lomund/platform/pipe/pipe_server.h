#pragma once
// The server side of the local pipe: one listening AF_UNIX socket standing in
// for a named pipe instance, its accepted connections, and the cancel event
// that ends every wait of the serving thread.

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
  int fd() const noexcept { return fd_; }

 private:
  explicit CancelEvent(int fd) : fd_(fd) {}
  int fd_;
};

enum class WaitResult { Ready, Closed, Failed, TimedOut, Cancelled };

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

  // Waits for the next client: Ready with *connection set, Cancelled, or
  // Failed (a failed accept; the listener stays usable).
  WaitResult Accept(const CancelEvent& cancel, PipeConnection* connection) noexcept;

 private:
  int Listen();

  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Failure failure_ = Failure::None;
  int error_ = 0;
};

}  // namespace lomund::platform::pipe
