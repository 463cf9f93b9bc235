#pragma once
// The client side of the local pipe, and the mapping from a pipe name to the
// AF_UNIX socket that serves it. Header-only, heap-free and noexcept, because
// lomund-stub includes it and links nothing else of lomund-ui.
//
// A pipe name is either "\\.\pipe\X" (prefix in any letter case), which lives
// as X in the per-user pipe folder, or an absolute path, which is the socket
// itself. Either way the folder holding the socket must be a real directory
// owned by the user with no group or other access.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "lomund/platform/pipe/build_constants.h"

namespace lomund::platform::pipe {

inline constexpr std::size_t kSocketPathCapacity = sizeof(sockaddr_un::sun_path);

using SocketPath = char[kSocketPathCapacity];

namespace detail {

inline bool Append(SocketPath& out, std::size_t& length, const char* text) noexcept {
  for (; *text != '\0'; ++text) {
    if (length + 1 >= kSocketPathCapacity) return false;
    out[length++] = *text;
  }
  out[length] = '\0';
  return true;
}

inline bool AppendNumber(SocketPath& out, std::size_t& length, unsigned long value) noexcept {
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char text[24];
  for (std::size_t i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = '\0';
  return Append(out, length, text);
}

inline char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the "\\.\pipe\" prefix when name starts with it, else 0.
inline std::size_t PipePrefixLength(const char* name) noexcept {
  static constexpr char kPrefix[] = R"(\\.\pipe\)";
  std::size_t i = 0;
  for (; kPrefix[i] != '\0'; ++i) {
    if (AsciiLower(name[i]) != kPrefix[i]) return 0;
  }
  return i;
}

}  // namespace detail

// The per-user folder of the program's runtime files, which holds the pipes
// given by bare name as well as the single-instance lock: $XDG_RUNTIME_DIR/lomund
// when that variable is an absolute path, else <tmp>/lomund-<uid>, <tmp> being
// $TMPDIR when that is an absolute path, else /tmp. So a program and the
// native stub it starts agree, and two sessions with folders of their own keep
// apart. Empty when the path does not fit.
inline void BaseFolder(SocketPath& out) noexcept {
  std::size_t length = 0;
  out[0] = '\0';
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    if (!detail::Append(out, length, runtime) || !detail::Append(out, length, "/lomund")) out[0] = '\0';
    return;
  }
  const char* temporary = ::getenv("TMPDIR");
  if (temporary == nullptr || temporary[0] != '/') temporary = "/tmp";
  if (!detail::Append(out, length, temporary) || !detail::Append(out, length, "/lomund-") ||
      !detail::AppendNumber(out, length, ::getuid())) {
    out[0] = '\0';
  }
}

// Maps a pipe name to its socket path. Returns 0, EINVAL for a name that is
// not a pipe name, or ENAMETOOLONG.
inline int SocketPathFor(const char* name, SocketPath& out) noexcept {
  out[0] = '\0';
  std::size_t length = 0;
  if (name[0] == '/') {
    if (detail::Append(out, length, name)) return 0;
    out[0] = '\0';
    return ENAMETOOLONG;
  }
  const std::size_t prefix = detail::PipePrefixLength(name);
  if (prefix == 0) return EINVAL;
  const char* leaf = name + prefix;
  if (leaf[0] == '\0') return EINVAL;
  if ((leaf[0] == '.' && leaf[1] == '\0') || (leaf[0] == '.' && leaf[1] == '.' && leaf[2] == '\0')) return EINVAL;
  for (const char* c = leaf; *c != '\0'; ++c) {
    if (*c == '/') return EINVAL;
  }
  BaseFolder(out);
  length = 0;
  while (out[length] != '\0') ++length;
  if (length == 0) return ENAMETOOLONG;
  if (!detail::Append(out, length, "/") || !detail::Append(out, length, leaf)) {
    out[0] = '\0';
    return ENAMETOOLONG;
  }
  return 0;
}

// The folder part of a socket path ("/" for a socket in the root).
inline void FolderOf(const char* socket_path, SocketPath& out) noexcept {
  std::size_t length = 0;
  out[0] = '\0';
  detail::Append(out, length, socket_path);
  std::size_t slash = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (out[i] == '/') slash = i;
  }
  out[slash == 0 ? 1 : slash] = '\0';
}

// Checks the folder that holds a socket: 0 when it is a real directory owned
// by the user without group or other access; ENOENT when it does not exist;
// EACCES for any other folder.
inline int CheckFolderOf(const char* socket_path) noexcept {
  SocketPath folder;
  FolderOf(socket_path, folder);
  struct stat info {};
  if (::lstat(folder, &info) != 0) return errno == ENOENT ? ENOENT : EACCES;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) return EACCES;
  return 0;
}

// The server's side of the folder check: creates the folder (mode 0700) when
// it is missing, then checks it.
inline int EnsureFolderOf(const char* socket_path) noexcept {
  SocketPath folder;
  FolderOf(socket_path, folder);
  if (::mkdir(folder, 0700) != 0 && errno != EEXIST) return errno;
  return CheckFolderOf(socket_path);
}

// Connects to the socket at socket_path after checking its folder. With
// timeout_ms 0 the connect does not wait; otherwise it waits at most that long
// for room in the server's queue. Returns the connected socket (close-on-exec)
// or -1 with *error set: ENOENT when there is no server (no folder, no socket
// or a stale one: ECONNREFUSED), EAGAIN when the server stayed busy, EACCES
// when the folder or the socket refuses us, else the errno of the failure.
inline int ConnectPipe(const char* socket_path, int timeout_ms, int* error) noexcept {
  const int folder = CheckFolderOf(socket_path);
  if (folder != 0) {
    *error = folder;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = 0;
  for (; socket_path[length] != '\0'; ++length) {
    if (length + 1 >= kSocketPathCapacity) {
      *error = ENAMETOOLONG;
      return -1;
    }
    address.sun_path[length] = socket_path[length];
  }
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (timeout_ms == 0 ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(AF_UNIX, flags, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (timeout_ms > 0) {
    const timeval limit{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    *error = errno == ECONNREFUSED ? ENOENT : errno == EINPROGRESS ? EAGAIN : errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send of all the bytes that waits at most timeout_ms for room; false when
// not every byte went. Never raises SIGPIPE.
inline bool SendWithin(int fd, const void* bytes, std::size_t count, int timeout_ms) noexcept {
  const timeval limit{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ssize_t sent;
  do {
    sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && static_cast<std::size_t>(sent) == count;
}

// One read that waits at most timeout_ms for data: the byte count, 0 when the
// other end closed, -1 on failure or when no data came in time.
inline ssize_t ReceiveWithin(int fd, void* into, std::size_t room, int timeout_ms) noexcept {
  pollfd waiting{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  ssize_t got;
  do {
    got = ::recv(fd, into, room, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace lomund::platform::pipe
