#pragma once
// TCP sockets on BSD sockets: an owning descriptor, waiting for input, and
// sends that never raise SIGPIPE and give up after the socket's time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <sys/uio.h>

namespace lomund::platform::net {

// Owns one file descriptor and closes it on destruction.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Waits up to `timeout_ms` (0: not at all) for the socket to have input. A
// hang-up or error also counts as readable, so that the next receive reports
// it. Interrupted waits go on with the time that remains.
bool PollReadable(int fd, int timeout_ms);

// One receive of up to `length` bytes: the count, 0 at the end of the stream,
// or -1 on error.
ssize_t RecvSome(int fd, void* data, std::size_t length);

// Writes everything, at most 64 KiB per send call, without SIGPIPE. False
// when a call fails or the whole has not gone out within `timeout`: a peer
// that stops reading, or reads only a trickle, cannot hold the sender.
bool SendAll(int fd, const void* data, std::size_t length, std::chrono::milliseconds timeout);

// Waits up to `timeout_ms` for the socket to take more bytes (the kernel
// says so once a good part of its send buffer is free); also true on error,
// so that the next send reports it.
bool PollWritable(int fd, int timeout_ms);

// About how many bytes the socket takes now without blocking: half of what
// its send buffer has left, so that what it is given fits whole. 0 when the
// socket cannot say.
std::size_t SendRoom(int fd);

// One send of up to `length` bytes that never waits and never raises
// SIGPIPE: the count written (0 when the socket has no room), or -1 when the
// connection failed.
ssize_t SendSome(int fd, const void* data, std::size_t length);
// As SendSome, of the parts one after the other (at most IOV_MAX of them).
ssize_t SendSome(int fd, std::span<const iovec> parts);

// Accepts one pending connection as a close-on-exec descriptor; -1 on error.
int Accept(int listener);

bool SetNoDelay(int fd);
// Shuts both directions down: wakes a thread blocked in a send or a poll on
// the descriptor without closing it.
void Shutdown(int fd) noexcept;

}  // namespace lomund::platform::net
