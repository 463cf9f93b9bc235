#include "lomund/platform/net/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lomund/platform/net/socket.h"

namespace lomund::platform::net {
namespace {

constexpr uid_t kUnknown = static_cast<uid_t>(-1);
// The kernel answers while the request is being sent; the wait only guards
// against a kernel that does not answer at all.
constexpr int kAnswerWaitMs = 100;

// Copies one end of an IPv4 TCP connection into the form sock_diag names it
// by; the services that ask listen on IPv4 only.
bool ToDiagEndpoint(const sockaddr_storage& address, __be16* port, __be32 (&host)[4]) {
  if (address.ss_family != AF_INET) return false;
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  *port = in.sin_port;
  host[0] = in.sin_addr.s_addr;
  return true;
}

// The owner of the TCP socket whose own end is `peer` and whose far end is
// `local`: the connecting process's socket, found by its exact addresses,
// while it is established. A caller that has closed leaves a closing entry
// that the table reports as root's; it names nobody.
uid_t TcpPeerOwner(const sockaddr_storage& local, const sockaddr_storage& peer) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_ESTABLISHED;
  inet_diag_sockid& id = message.request.id;
  if (!ToDiagEndpoint(peer, &id.idiag_sport, id.idiag_src) || !ToDiagEndpoint(local, &id.idiag_dport, id.idiag_dst)) {
    return kUnknown;
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const Fd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) return kUnknown;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return kUnknown;
  }
  if (!PollReadable(netlink.get(), kAnswerWaitMs)) return kUnknown;
  alignas(nlmsghdr) char answer[1024];
  const ssize_t got = RecvSome(netlink.get(), answer, sizeof answer);
  if (got < 0) return kUnknown;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return kUnknown;  // NLMSG_ERROR: no such socket, or no socket table to ask
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport ||
      found->idiag_state != TCP_ESTABLISHED) {
    return kUnknown;
  }
  return found->idiag_uid;
}

}  // namespace

uid_t PeerOwner(int fd) noexcept {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return kUnknown;
  if (local.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return kUnknown;
    return credentials.uid;
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return kUnknown;
  return TcpPeerOwner(local, peer);
}

bool IsAdmittedOwner(uid_t owner) noexcept { return owner != kUnknown && (owner == ::geteuid() || owner == 0); }

}  // namespace lomund::platform::net
