// The per-packet cost of sending one 1,200-byte RTP packet on a connected
// link's video track (the copy into the NACK ring, SRTP protect in place,
// the hand-off to libnice), beside libsrtp's protect alone. The links connect
// only inside a namespace like the tests' (a veth pair holding 198.18.0.1):
//   unshare --net sh -c 'ip link set lo up; ip link add lmd0 type veth peer name lmd1;
//     ip addr add 198.18.0.1/24 dev lmd0; ip link set lmd0 up; ip link set lmd1 up;
//     sysctl -qw net.ipv6.conf.all.disable_ipv6=1; build/release/bench/bench_rtc_send'

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "lomund/test/background_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/rtp_ids.h"
#include "srtp_session.h"

namespace {

constexpr std::size_t kPacketSize = 1200;

void SetSequence(std::vector<std::uint8_t>& packet, std::uint16_t sequence) {
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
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
}
BENCHMARK(BM_SrtpProtectAlone);

// The offerer alone in this process, as on a sharer's machine: the viewer is
// a process of its own, so its receiving does not share our loop or locks.
void BM_SendVideo(benchmark::State& state) {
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
  auto packet = lomund::test::MakeRtpPacket(0, lomund::transport::kVideoSsrc, kPacketSize);
  std::uint16_t sequence = 0;
  std::int64_t refused = 0;
  const std::int64_t allocations_before = lomund::bench::AllocationCount();
  for (auto _ : state) {
    SetSequence(packet, sequence++);
    refused += !offerer->SendVideo(packet);
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(lomund::bench::AllocationCount() - allocations_before) / static_cast<double>(state.iterations());
  state.counters["refused"] = static_cast<double>(refused);
  offerer->Close();
}
BENCHMARK(BM_SendVideo)->Iterations(200000);

}  // namespace
