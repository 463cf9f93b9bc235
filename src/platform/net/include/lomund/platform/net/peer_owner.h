#pragma once
// Who is on the other end of a connection accepted from this machine: the
// uid that owns the connecting socket, told by the kernel, so that a service
// meant for the user can turn other users' processes away.

#include <sys/types.h>

namespace lomund::platform::net {

// The uid owning the peer of a connected socket: SO_PEERCRED for a local
// socket; for IPv4 TCP over loopback the owner of the peer's own socket, looked up
// in the kernel's socket table (sock_diag) by the connection's addresses and
// ports, only while that socket is established. -1 when it cannot be told,
// e.g. for a peer on another machine or one that has already closed.
uid_t PeerOwner(int fd) noexcept;

// Whether a peer owned by `owner` may use this user's services: the user's
// own processes and the system's (root) may, an unknown owner may not.
bool IsAdmittedOwner(uid_t owner) noexcept;

}  // namespace lomund::platform::net
