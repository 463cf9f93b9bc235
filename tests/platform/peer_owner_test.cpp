// The owner of a connection's other end, as the kernel tells it, for local
// and loopback TCP peers of this user and of another.

#include "lomund/platform/net/peer_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "lomund/platform/net/socket.h"
#include "lomund/test/other_user.h"

namespace {

namespace net = lomund::platform::net;

// A listening TCP socket on 127.0.0.1, on a free port.
struct LoopbackListener {
  net::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  LoopbackListener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  }
  std::uint16_t port() const { return ntohs(address.sin_port); }
  // Connects to itself from this process: {caller's end, accepted end}.
  std::pair<net::Fd, net::Fd> Connect() const {
    net::Fd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(caller.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return {std::move(caller), net::Fd(net::Accept(fd.get()))};
  }
};

TEST(PeerOwnerTest, OwnConnectionsAreTheUsersOwn) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const net::Fd a(pair[0]), b(pair[1]);
  EXPECT_EQ(net::PeerOwner(b.get()), ::geteuid());
  const LoopbackListener listener;
  const auto [caller, accepted] = listener.Connect();
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(net::PeerOwner(accepted.get()), ::geteuid());
  EXPECT_EQ(net::PeerOwner(caller.get()), ::geteuid());  // this process owns the far end too
  EXPECT_TRUE(net::IsAdmittedOwner(net::PeerOwner(accepted.get())));
}

TEST(PeerOwnerTest, AnotherUsersTcpConnectionIsTheirs) {
  if (!lomund::test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const LoopbackListener listener;
  lomund::test::OtherUserProcess other(lomund::test::OtherUserRole::Holder, listener.port());
  ASSERT_TRUE(other.WaitUntilReady());
  const net::Fd accepted(net::Accept(listener.fd.get()));
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(net::PeerOwner(accepted.get()), lomund::test::kOtherUser);
  EXPECT_FALSE(net::IsAdmittedOwner(lomund::test::kOtherUser));
}

// A caller that closed before its connection was accepted leaves only a
// closing entry in the kernel's table, which names root as its owner: such a
// connection is nobody's, whoever made it.
TEST(PeerOwnerTest, ACallerThatClosedBeforeTheAcceptIsNotAdmitted) {
  constexpr int kConnections = 4;
  const LoopbackListener listener;
  for (int i = 0; i < kConnections; ++i) {
    net::Fd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(caller.get(), reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address),
              0);
  }
  std::optional<lomund::test::OtherUserProcess> other;
  if (lomund::test::CanActAsOtherUser()) {
    other.emplace(lomund::test::OtherUserRole::Leaver, listener.port(), kConnections);
    ASSERT_TRUE(other->WaitUntilReady());
  }
  const int expected = other ? 2 * kConnections : kConnections;
  for (int i = 0; i < expected; ++i) {
    SCOPED_TRACE(i);
    const net::Fd accepted(net::Accept(listener.fd.get()));
    ASSERT_TRUE(accepted.valid());
    const uid_t owner = net::PeerOwner(accepted.get());
    EXPECT_EQ(owner, static_cast<uid_t>(-1));
    EXPECT_FALSE(net::IsAdmittedOwner(owner));
  }
}

TEST(PeerOwnerTest, UnknownOwnersAreNotAdmitted) {
  EXPECT_FALSE(net::IsAdmittedOwner(static_cast<uid_t>(-1)));
  EXPECT_TRUE(net::IsAdmittedOwner(0));
  const net::Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(net::PeerOwner(unconnected.get()), static_cast<uid_t>(-1));
}

}  // namespace
