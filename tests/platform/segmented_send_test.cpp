// Many datagrams in one system call, cut by the kernel: real UDP sockets on
// 127.0.0.1, the send calls counted at the C library and the messages seen by
// the receiving socket.
#include "lomund/platform/net/segmented_send.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <cstdint>
#include <span>
#include <vector>

#include "lomund/test/send_calls.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lomund::platform::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> OfSizes(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.emplace_back(sizes[i], static_cast<std::uint8_t>(i + 1));
  return datagrams;
}

std::vector<std::span<const std::uint8_t>> Views(const std::vector<Bytes>& datagrams) {
  return {datagrams.begin(), datagrams.end()};
}

TEST(FirstRunLength, EqualSizesWithAShorterLastWithinTheKernelsBounds) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t run;
  };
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
    const int buffer = 1 << 20;
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    socklen_t length = sizeof address_;
    ASSERT_EQ(::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
  }

  void TearDown() override {
    if (receiver_ >= 0) ::close(receiver_);
    if (sender_ >= 0) ::close(sender_);
  }

  // Sends on this thread and counts the send calls that made.
  SegmentedResult Send(const std::vector<Bytes>& datagrams) {
    const std::uint64_t before = test::SendCallsOnThisThread();
    const SegmentedResult result =
        SendSegmented(sender_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_, Views(datagrams));
    send_calls_ = test::SendCallsOnThisThread() - before;
    return result;
  }

  // Every datagram waiting, each as it arrived; waits up to 5 s for the first.
  std::vector<Bytes> Received() {
    std::vector<Bytes> received;
    pollfd ready{receiver_, POLLIN, 0};
    for (int wait = 5000; ::poll(&ready, 1, wait) == 1; wait = 200) {
      Bytes datagram(65536);
      const ssize_t length = ::recv(receiver_, datagram.data(), datagram.size(), 0);
      if (length < 0) break;
      datagram.resize(static_cast<std::size_t>(length));
      received.push_back(std::move(datagram));
    }
    return received;
  }

  // What arrived while the receiver coalesced datagrams (UDP_GRO): each
  // message as it arrived, its size and the segment size the kernel cut it by
  // (0 for a plain datagram). Waits up to 5 s for the first.
  struct Message {
    std::size_t size;
    int segment;
    bool operator==(const Message&) const = default;
    friend void PrintTo(const Message& message, std::ostream* out) {
      *out << message.size << " bytes cut by " << message.segment;
    }
  };
  std::vector<Message> ReceivedMessages() {
    std::vector<Message> received;
    pollfd ready{receiver_, POLLIN, 0};
    for (int wait = 5000; ::poll(&ready, 1, wait) == 1; wait = 200) {
      Bytes data(65536);
      iovec vector{data.data(), data.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t length = ::recvmsg(receiver_, &message, 0);
      if (length < 0) break;
      int segment = 0;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
          std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
        }
      }
      received.push_back({static_cast<std::size_t>(length), segment});
    }
    return received;
  }

  int receiver_ = -1;
  int sender_ = -1;
  sockaddr_in address_{};
  std::uint64_t send_calls_ = 0;  // made by the last Send
};

// Like a keyframe: parameter sets, two slices of fragments with a shorter
// last, a lone one.
std::vector<std::size_t> UnitSizes() {
  std::vector<std::size_t> sizes = {50, 30};
  for (int i = 0; i < 20; ++i) sizes.push_back(1210);
  sizes.push_back(500);
  for (int i = 0; i < 20; ++i) sizes.push_back(1210);
  sizes.push_back(1209);
  sizes.push_back(80);
  return sizes;
}

TEST_F(UdpPair, RunsOfEqualSizesArriveAsTheirOwnDatagramsFromOneSystemCall) {
  const std::vector<Bytes> datagrams = OfSizes(UnitSizes());
  const SegmentedResult result = Send(datagrams);
  if (RefusesSegmentation(result.error)) GTEST_SKIP() << "this kernel has no UDP segmentation";
  EXPECT_EQ(send_calls_, 1u);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.sent, datagrams.size());
  EXPECT_EQ(Received(), datagrams);
}

// A receiver that lets the kernel keep segmented messages whole sees each run
// as the one message it was sent as, cut by the run's first size.
TEST_F(UdpPair, EachRunIsOneMessageTheKernelCuts) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(receiver_, SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  const SegmentedResult result = Send(OfSizes(UnitSizes()));
  if (RefusesSegmentation(result.error)) GTEST_SKIP() << "this kernel has no UDP segmentation";
  EXPECT_EQ(send_calls_, 1u);
  EXPECT_EQ(ReceivedMessages(),
            (std::vector<Message>{{80, 50}, {20 * 1210 + 500, 1210}, {20 * 1210 + 1209, 1210}, {80, 0}}));
}

TEST_F(UdpPair, BeyondSixtyFourDatagramsOnlyTheFirstSixtyFourGo) {
  const std::vector<Bytes> datagrams = OfSizes(std::vector<std::size_t>(70, 100));
  const SegmentedResult result = Send(datagrams);
  if (RefusesSegmentation(result.error)) GTEST_SKIP() << "this kernel has no UDP segmentation";
  EXPECT_EQ(send_calls_, 1u);
  EXPECT_EQ(result.sent, 64u);
  EXPECT_EQ(Received(), std::vector<Bytes>(datagrams.begin(), datagrams.begin() + 64));
}

TEST_F(UdpPair, AClosedSocketSendsNothingAndSaysWhy) {
  ::close(sender_);
  const int closed = sender_;
  sender_ = -1;
  const std::vector<Bytes> datagrams = OfSizes({100, 100});
  const SegmentedResult result =
      SendSegmented(closed, reinterpret_cast<const sockaddr*>(&address_), sizeof address_, Views(datagrams));
  EXPECT_EQ(result.sent, 0u);
  EXPECT_EQ(result.error, EBADF);
}

}  // namespace
}  // namespace lomund::platform::net
