// Many datagrams in one system call, cut by the kernel: real UDP sockets on
// 127.0.0.1.
#include "segmented_send.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lomund::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> OfSizes(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> datagrams;
  // Datagram i is filled with the byte i + 1, so the receive comparison tells apart datagrams of
  // equal size and shows any reordering or merging.
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.emplace_back(sizes[i], static_cast<std::uint8_t>(i + 1));
  return datagrams;
}

std::vector<std::span<const std::uint8_t>> Views(const std::vector<Bytes>& datagrams) {
  // Each vector becomes a span over its bytes; the spans point into datagrams, which must outlive
  // them.
  return {datagrams.begin(), datagrams.end()};
}

TEST(FirstRunLength, EqualSizesWithAShorterLastWithinTheKernelsBounds) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t run;
  };
  // In the 63 KiB row, 53 × 1210 = 64130 fits in 64512 bytes while 54 × 1210 = 65340 does not; in
  // the 64-segment row, 64 × 100 = 6400 bytes is far under, so the count is the limit.
  const std::vector<Case> cases = {
      {{}, 0},
      {{1210}, 1},
      {{1210, 1210, 1210}, 3},
      {{1210, 1210, 700, 1210}, 3},          // a shorter one ends the run
      {{50, 30, 1210}, 2},                   // a parameter set and a shorter one
      {{30, 50}, 1},                         // a longer one starts the next
      {{1210, 1210, 1211}, 2},
      {std::vector<std::size_t>(70, 100), 64},  // at most 64 segments
      {std::vector<std::size_t>(60, 1210), 53},  // at most 63 KiB
  };
  for (const Case& c : cases) {
    const std::vector<Bytes> datagrams = OfSizes(c.sizes);
    EXPECT_EQ(FirstRunLength(Views(datagrams)), c.run) << c.sizes.size() << " datagrams";
  }
}

class UdpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver_, 0);
    ASSERT_GE(sender_, 0);
    // A 1 MiB receive buffer lets a whole burst wait unread until Received drains it.
    const int buffer = 1 << 20;
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // sin_port stays zero, so bind lets the kernel pick a free port; getsockname writes it back
    // into address_, which Send then uses as the destination.
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    socklen_t length = sizeof address_;
    ASSERT_EQ(::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
  }

  void TearDown() override {
    // Descriptors start at -1, so after a SetUp stopped by a failed ASSERT only what was opened is
    // closed.
    if (receiver_ >= 0) ::close(receiver_);
    if (sender_ >= 0) ::close(sender_);
  }

  SegmentedResult Send(const std::vector<Bytes>& datagrams) {
    return SendSegmented(sender_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_, Views(datagrams));
  }

  // Every datagram waiting, each as it arrived; waits up to 5 s for the first.
  std::vector<Bytes> Received() {
    std::vector<Bytes> received;
    pollfd ready{receiver_, POLLIN, 0};
    // The first datagram may take 5 s; after each one the wait drops to 200 ms, so the loop ends
    // once the socket stays quiet that long.
    for (int wait = 5000; ::poll(&ready, 1, wait) == 1; wait = 200) {
      // 65536 bytes is more than any IPv4 UDP payload, so no datagram is cut short.
      Bytes datagram(65536);
      const ssize_t length = ::recv(receiver_, datagram.data(), datagram.size(), 0);
      if (length < 0) break;
      datagram.resize(static_cast<std::size_t>(length));
      received.push_back(std::move(datagram));
    }
    return received;
  }

  int receiver_ = -1;
  int sender_ = -1;
  sockaddr_in address_{};
};

TEST_F(UdpPair, RunsOfEqualSizesArriveAsTheirOwnDatagramsFromOneSystemCall) {
  // Parameter sets, two slices of fragments with a shorter last, a lone one.
  std::vector<std::size_t> sizes = {50, 30};
  // By the rules FirstRunLength's cases show, these sizes fall into runs of 2, 21, 21 and 1, 45
  // datagrams in all, and all four runs must leave in one call.
  for (int i = 0; i < 20; ++i) sizes.push_back(1210);
  sizes.push_back(500);
  for (int i = 0; i < 20; ++i) sizes.push_back(1210);
  sizes.push_back(1209);
  sizes.push_back(80);
  const std::vector<Bytes> datagrams = OfSizes(sizes);
  const SegmentedResult result = Send(datagrams);
  if (RefusesSegmentation(result.error)) GTEST_SKIP() << "this kernel has no UDP segmentation";
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.sent, datagrams.size());
  EXPECT_EQ(result.calls, 1u);
  EXPECT_EQ(Received(), datagrams);
}

TEST_F(UdpPair, BeyondSixtyFourDatagramsOnlyTheFirstSixtyFourGo) {
  const std::vector<Bytes> datagrams = OfSizes(std::vector<std::size_t>(70, 100));
  const SegmentedResult result = Send(datagrams);
  if (RefusesSegmentation(result.error)) GTEST_SKIP() << "this kernel has no UDP segmentation";
  EXPECT_EQ(result.sent, 64u);
  // The six left over are not sent, so exactly the first 64 arrive.
  EXPECT_EQ(Received(), std::vector<Bytes>(datagrams.begin(), datagrams.begin() + 64));
}

TEST_F(UdpPair, AClosedSocketSendsNothingAndSaysWhy) {
  ::close(sender_);
  const int closed = sender_;
  // Cleared so TearDown does not close the number again when it may already belong to another
  // descriptor.
  sender_ = -1;
  const std::vector<Bytes> datagrams = OfSizes({100, 100});
  const SegmentedResult result =
      SendSegmented(closed, reinterpret_cast<const sockaddr*>(&address_), sizeof address_, Views(datagrams));
  EXPECT_EQ(result.sent, 0u);
  EXPECT_EQ(result.error, EBADF);
}

}  // namespace
}  // namespace lomund::rtc
