// The per-packet cost of sending 1,200-byte RTP packets on a connected
// link's video track (the copy into the NACK ring, SRTP protect in place, the
// hand-off to the kernel), one at a time (Track::send, as resends go) and a
// unit of 32 at once (Track::sendMany, as the sender sends), beside anchors:
// libsrtp's protect alone, and protect followed by one sendmmsg of 32
// datagrams or one UDP segmentation offload message of 32 on a plain socket
// to 127.0.0.1. "s_per_packet" is the figure to compare. The links connect
// only inside a namespace like the tests' (a veth pair holding 198.18.0.1);
// run the rounds interleaved:
//   unshare --net sh -c 'ip link set lo up; ip link add lmd0 type veth peer name lmd1;
//     ip addr add 198.18.0.1/24 dev lmd0; ip link set lmd0 up; ip link set lmd1 up;
//     sysctl -qw net.ipv6.conf.all.disable_ipv6=1; build/release/bench/bench_rtc_send
//     --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true'

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "allocation_counter.h"
#include "lomund/test/background_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/rtp_ids.h"
#include "srtp_session.h"

namespace {

constexpr std::size_t kPacketSize = 1200;
// Packets of one unit in the batched cases.
constexpr std::size_t kUnit = 32;

void SetSequence(std::vector<std::uint8_t>& packet, std::uint16_t sequence) {
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
}

// Seconds per packet, for `per_iteration` packets in each iteration.
benchmark::Counter PerPacket(const benchmark::State& state, std::size_t per_iteration) {
  return benchmark::Counter(static_cast<double>(state.iterations() * per_iteration),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SrtpProtectAlone(benchmark::State& state) {
  lomund::rtc::SrtpMasterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  lomund::rtc::SrtpSession session(key, key, {});
  const auto packet = lomund::test::MakeRtpPacket(0, lomund::transport::kVideoSsrc, kPacketSize);
  std::vector<std::uint8_t> buffer(kPacketSize + lomund::rtc::kSrtpTrailerRoom);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    std::copy(packet.begin(), packet.end(), buffer.begin());
    buffer[2] = static_cast<std::uint8_t>(sequence >> 8);
    buffer[3] = static_cast<std::uint8_t>(sequence++);
    std::size_t length = kPacketSize;
    if (!session.ProtectRtp(buffer.data(), length)) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["s_per_packet"] = PerPacket(state, 1);
}
BENCHMARK(BM_SrtpProtectAlone);

// A UDP socket sending to one on 127.0.0.1 that never reads (the kernel
// drops what does not fit its buffer, after the sender paid for it).
class PlainUdp {
 public:
  PlainUdp() : receiver_(::socket(AF_INET, SOCK_DGRAM, 0)), sender_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    socklen_t length = sizeof address_;
    ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~PlainUdp() {
    ::close(sender_);
    ::close(receiver_);
  }
  PlainUdp(const PlainUdp&) = delete;
  PlainUdp& operator=(const PlainUdp&) = delete;

  int sender() const { return sender_; }
  sockaddr* address() { return reinterpret_cast<sockaddr*>(&address_); }

 private:
  int receiver_;
  int sender_;
  sockaddr_in address_{};
};

// kUnit packets protected into their own buffers, then sent by `send`.
template <typename Send>
void ProtectUnitThen(benchmark::State& state, Send send) {
  lomund::rtc::SrtpMasterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  lomund::rtc::SrtpSession session(key, key, {});
  const auto packet = lomund::test::MakeRtpPacket(0, lomund::transport::kVideoSsrc, kPacketSize);
  std::vector<std::vector<std::uint8_t>> buffers(kUnit, std::vector<std::uint8_t>(kPacketSize + lomund::rtc::kSrtpTrailerRoom));
  std::array<iovec, kUnit> vectors{};
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kUnit; ++i) {
      std::copy(packet.begin(), packet.end(), buffers[i].begin());
      buffers[i][2] = static_cast<std::uint8_t>(sequence >> 8);
      buffers[i][3] = static_cast<std::uint8_t>(sequence++);
      std::size_t length = kPacketSize;
      if (!session.ProtectRtp(buffers[i].data(), length)) state.SkipWithError("protect failed");
      vectors[i] = {buffers[i].data(), length};
    }
    if (!send(vectors)) state.SkipWithError("send failed");
  }
  state.counters["s_per_packet"] = PerPacket(state, kUnit);
}

void BM_ProtectThenSendmmsg(benchmark::State& state) {
  PlainUdp udp;
  std::array<mmsghdr, kUnit> messages{};
  ProtectUnitThen(state, [&](std::array<iovec, kUnit>& vectors) {
    for (std::size_t i = 0; i < kUnit; ++i) {
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = udp.address();
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    return ::sendmmsg(udp.sender(), messages.data(), kUnit, 0) == static_cast<int>(kUnit);
  });
}
BENCHMARK(BM_ProtectThenSendmmsg);

void BM_ProtectThenSegmentationOffload(benchmark::State& state) {
  PlainUdp udp;
  ProtectUnitThen(state, [&](std::array<iovec, kUnit>& vectors) {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr message{};
    message.msg_name = udp.address();
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = vectors.data();
    message.msg_iovlen = kUnit;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(vectors[0].iov_len);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    return ::sendmsg(udp.sender(), &message, 0) > 0;
  });
}
BENCHMARK(BM_ProtectThenSegmentationOffload);

// The offerer alone in this process, as on a sharer's machine: the viewer is
// a process of its own, so its receiving does not share our loop or locks.
// Runs `sends` (which returns the packets refused) on the connected link.
template <typename Sends>
void OnConnectedOfferer(benchmark::State& state, std::size_t per_iteration, Sends sends) {
  using namespace std::chrono_literals;
  lomund::test::TempDir folder;
  lomund::test::LinkEvents events;
  auto offerer = lomund::transport::CreateOfferer({}, lomund::test::DefaultTrackSetup());
  events.Attach(*offerer);
  events.WaitFor([](const lomund::test::LinkEvents& e) { return !e.local_description.empty(); });
  lomund::test::WriteFile(folder / "offer.sdp", events.local_description);
  lomund::test::BackgroundProcess viewer({LOMUND_ANSWERER_PEER, (folder / "offer.sdp").string(),
                                          (folder / "answer.sdp").string()},
                                         folder / "viewer.log");
  for (int i = 0; i < 200 && !std::filesystem::exists(folder / "answer.sdp"); ++i) std::this_thread::sleep_for(50ms);
  try {
    offerer->SetRemoteDescription(lomund::test::ReadFile(folder / "answer.sdp"));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  if (!events.WaitForState(lomund::transport::PeerState::connected)) {
    state.SkipWithError("the link did not connect (run inside a test namespace)");
    return;
  }
  std::int64_t refused = 0;
  const std::int64_t allocations_before = lomund::bench::AllocationCount();
  for (auto _ : state) refused += sends(*offerer);
  const double packets = static_cast<double>(state.iterations() * per_iteration);
  state.counters["allocs_per_packet"] =
      static_cast<double>(lomund::bench::AllocationCount() - allocations_before) / packets;
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["s_per_packet"] = PerPacket(state, per_iteration);
  offerer->Close();
}

void BM_SendVideo(benchmark::State& state) {
  auto packet = lomund::test::MakeRtpPacket(0, lomund::transport::kVideoSsrc, kPacketSize);
  std::uint16_t sequence = 0;
  OnConnectedOfferer(state, 1, [&](lomund::transport::PeerLink& link) {
    SetSequence(packet, sequence++);
    return link.SendVideo(packet) ? 0 : 1;
  });
}
BENCHMARK(BM_SendVideo)->Iterations(200000);

void BM_SendVideoUnit(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> unit(kUnit, lomund::test::MakeRtpPacket(0, lomund::transport::kVideoSsrc, kPacketSize));
  const std::vector<lomund::transport::PacketView> views(unit.begin(), unit.end());
  std::uint16_t sequence = 0;
  OnConnectedOfferer(state, kUnit, [&](lomund::transport::PeerLink& link) {
    for (auto& packet : unit) SetSequence(packet, sequence++);
    return static_cast<std::int64_t>(kUnit - link.SendVideoPackets(views));
  });
}
BENCHMARK(BM_SendVideoUnit)->Iterations(200000 / kUnit);

}  // namespace
