// The native stub's pipe: the local socket of a pipe name, or the TCP form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/platform/pipe/tcp_pipe_name.h"
#include "system.h"

namespace {

namespace pipe = lomund::platform::pipe;

// The system error numbers the log has always shown for these outcomes.
constexpr unsigned long kErrorFileNotFound = 2;
constexpr unsigned long kErrorAccessDenied = 5;
constexpr unsigned long kErrorSemaphoreTimeout = 121;
constexpr unsigned long kErrorBadPathName = 161;

// Sorts a connect errno into the opening outcome and the number the log shows. ENOENT or
// ECONNREFUSED (no socket or no listener) and EAGAIN or ETIMEDOUT (no answer within the wait) give
// NotAvailable. EACCES and every other errno give CouldNotOpen, the latter logged as the errno
// itself.
PipeOpening Failed(int error, unsigned long* code) {
  if (error == ENOENT || error == ECONNREFUSED) {
    *code = kErrorFileNotFound;
    return PipeOpening::NotAvailable;
  }
  if (error == EAGAIN || error == ETIMEDOUT) {
    *code = kErrorSemaphoreTimeout;
    return PipeOpening::NotAvailable;
  }
  *code = error == EACCES ? kErrorAccessDenied : static_cast<unsigned long>(error);
  return PipeOpening::CouldNotOpen;
}

// A non-blocking connect to 127.0.0.1 that waits at most wait_ms; the socket
// or -1 with *error set.
int ConnectTcp(unsigned port, int wait_ms, int* error) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so poll can bound the
  // wait. SOCK_CLOEXEC keeps the socket from passing to the resolver that RunOriginal starts with
  // execv.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    if (*error == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      int ready;
      do {
        // A signal restarts poll with the whole wait_ms again.
        ready = ::poll(&waiting, 1, wait_ms);
      } while (ready < 0 && errno == EINTR);
      socklen_t size = sizeof *error;
      // A timeout, or a poll error other than EINTR, is reported as EAGAIN, which Failed maps to
      // the timeout number. Otherwise SO_ERROR replaces *error, and 0 there means the connect
      // completed.
      if (ready <= 0) {
        *error = EAGAIN;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &size) != 0) {
        *error = errno;
      }
    }
    if (*error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

PipeOpening OpenPipe(const char* name, int wait_ms, PipeHandle* handle, unsigned long* error) {
  int failure = 0;
  int fd = -1;
  // A name in the TCP form that does not parse, or is not a caller name, is refused before any
  // socket is made.
  if (pipe::IsTcpPipeName(name)) {
    pipe::TcpPipeName tcp;
    if (!pipe::ParseTcpPipeName(name, &tcp) || !pipe::IsTcpCallerName(tcp)) {
      *error = kErrorBadPathName;
      return PipeOpening::NotAvailable;
    }
    fd = ConnectTcp(tcp.port, wait_ms, &failure);
  } else {
    pipe::SocketPath path;
    if (pipe::SocketPathFor(name, path) != 0) {
      *error = kErrorBadPathName;
      return PipeOpening::NotAvailable;
    }
    fd = pipe::ConnectPipe(path, wait_ms, &failure);
  }
  if (fd < 0) return Failed(failure, error);
  *handle = static_cast<PipeHandle>(fd);
  return PipeOpening::Open;
}

bool SendToPipe(PipeHandle handle, const char* bytes, std::size_t count, int timeout_ms) {
  const int fd = static_cast<int>(handle);
  // The TCP form's socket was made non-blocking for its connect.
  pollfd waiting{fd, POLLOUT, 0};
  // A poll timeout or error returns false before any byte is sent.
  if (::poll(&waiting, 1, timeout_ms) <= 0) return false;
  return pipe::SendWithin(fd, bytes, count, timeout_ms);
}

long ReceiveFromPipe(PipeHandle handle, char* into, std::size_t room, int timeout_ms) {
  return static_cast<long>(pipe::ReceiveWithin(static_cast<int>(handle), into, room, timeout_ms));
}

void ClosePipe(PipeHandle handle) { ::close(static_cast<int>(handle)); }
