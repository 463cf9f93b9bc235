// The Windows stub's pipe: under Wine only the TCP form reaches lomund-ui
// (Winsock has no AF_UNIX there, and Wine's named pipes do not reach native
// processes).
#include <winsock2.h>

#include "lomund/platform/pipe/tcp_pipe_name.h"
#include "system.h"

namespace {

namespace pipe = lomund::platform::pipe;

// The system error numbers the log shows for these outcomes.
constexpr unsigned long kErrorFileNotFound = 2;
constexpr unsigned long kErrorSemaphoreTimeout = 121;
constexpr unsigned long kErrorBadPathName = 161;

SOCKET Socket(PipeHandle handle) { return static_cast<SOCKET>(handle); }

// Splits a millisecond count for select: 2500 gives 2 seconds and 500000 microseconds.
timeval Milliseconds(int ms) { return {ms / 1000, (ms % 1000) * 1000}; }

// Waits for the connect begun on a non-blocking socket; 0 or the error.
int FinishConnect(SOCKET socket, int wait_ms) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval limit = Milliseconds(wait_ms);
  // Winsock ignores select's first argument. A failed non-blocking connect shows up in the except
  // set, and a completed one in the write set.
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready == 0) return WSAETIMEDOUT;
  if (ready < 0) return ::WSAGetLastError();
  int error = 0;
  int size = sizeof error;
  // When the except set holds the socket, its SO_ERROR is the reason. If that cannot be read or is
  // 0, the failure is reported as WSAECONNREFUSED.
  if (FD_ISSET(socket, &failed) &&
      ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error != 0) {
    return error;
  }
  return FD_ISSET(socket, &failed) ? WSAECONNREFUSED : 0;
}

// WSAECONNREFUSED (no listener) and WSAETIMEDOUT (no answer within the wait) give NotAvailable.
// Every other Winsock error, including a failed WSAStartup, gives CouldNotOpen with its own
// number.
PipeOpening Failed(int error, unsigned long* code) {
  if (error == WSAECONNREFUSED) {
    *code = kErrorFileNotFound;
    return PipeOpening::NotAvailable;
  }
  if (error == WSAETIMEDOUT) {
    *code = kErrorSemaphoreTimeout;
    return PipeOpening::NotAvailable;
  }
  *code = static_cast<unsigned long>(error);
  return PipeOpening::CouldNotOpen;
}

}  // namespace

PipeOpening OpenPipe(const char* name, int wait_ms, PipeHandle* handle, unsigned long* error) {
  pipe::TcpPipeName tcp;
  // Only the TCP form is accepted, so any other pipe name is refused here as a bad path name.
  if (!pipe::ParseTcpPipeName(name, &tcp) || !pipe::IsTcpCallerName(tcp)) {
    *error = kErrorBadPathName;
    return PipeOpening::NotAvailable;
  }
  WSADATA data;
  if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0) return Failed(started, error);
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return Failed(::WSAGetLastError(), error);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  address.sin_port = ::htons(static_cast<u_short>(tcp.port));
  // Non-blocking for the connect only, so FinishConnect can bound it by wait_ms.
  u_long non_blocking = 1;
  ::ioctlsocket(socket, FIONBIO, &non_blocking);
  int failure = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failure = ::WSAGetLastError();
    if (failure == WSAEWOULDBLOCK) failure = FinishConnect(socket, wait_ms);
  }
  if (failure != 0) {
    ::closesocket(socket);
    return Failed(failure, error);
  }
  // Blocking again, so that the SO_SNDTIMEO set in SendToPipe limits send, and reads wait in
  // select in ReceiveFromPipe.
  non_blocking = 0;
  ::ioctlsocket(socket, FIONBIO, &non_blocking);
  *handle = static_cast<PipeHandle>(socket);
  return PipeOpening::Open;
}

bool SendToPipe(PipeHandle handle, const char* bytes, std::size_t count, int timeout_ms) {
  const DWORD limit = static_cast<DWORD>(timeout_ms);
  ::setsockopt(Socket(handle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  const int sent = ::send(Socket(handle), bytes, static_cast<int>(count), 0);
  // A send that times out or fails returns SOCKET_ERROR, and a partial send also counts as
  // failure.
  return sent >= 0 && static_cast<std::size_t>(sent) == count;
}

long ReceiveFromPipe(PipeHandle handle, char* into, std::size_t room, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Socket(handle), &readable);
  timeval limit = Milliseconds(timeout_ms);
  // A select timeout or error gives -1. After it, recv returns 0 when the other end closed, and
  // that 0 passes through.
  if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) return -1;
  const int got = ::recv(Socket(handle), into, static_cast<int>(room), 0);
  return got < 0 ? -1 : got;
}

void ClosePipe(PipeHandle handle) { ::closesocket(Socket(handle)); }
