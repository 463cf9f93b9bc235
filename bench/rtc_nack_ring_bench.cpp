// The NACK ring on the send path: storing a 1,200-byte RTP packet (the one
// copy per sent packet), and answering a NACK for 17 packets. Reports heap
// allocations per stored packet, which must be 0.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "allocation_counter.h"
#include "lomund/rtc/rtcp_nack_responder.h"

namespace {

using lomund::rtc::RtcpNackResponder;

constexpr std::uint32_t kSsrc = 0x4C4D4456;

std::vector<std::uint8_t> RtpPacket(std::size_t size) {
  std::vector<std::uint8_t> packet(size, 0xAB);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[8] = static_cast<std::uint8_t>(kSsrc >> 24);
  packet[9] = static_cast<std::uint8_t>(kSsrc >> 16);
  packet[10] = static_cast<std::uint8_t>(kSsrc >> 8);
  packet[11] = static_cast<std::uint8_t>(kSsrc);
  return packet;
}

void BM_StorePacket(benchmark::State& state) {
  RtcpNackResponder ring(512);
  std::vector<std::uint8_t> packet = RtpPacket(1200);
  std::uint16_t sequence = 0;
  const std::int64_t allocations_before = lomund::bench::AllocationCount();
  for (auto _ : state) {
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
    ++sequence;
    benchmark::DoNotOptimize(ring.Store(packet));
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(lomund::bench::AllocationCount() - allocations_before) /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1200);
}
BENCHMARK(BM_StorePacket);

// One NACK naming PID 100 and all 16 BLP bits, every packet stored.
void BM_AnswerNack(benchmark::State& state) {
  RtcpNackResponder ring(512);
  std::vector<std::uint8_t> packet = RtpPacket(1200);
  for (std::uint16_t sequence = 0; sequence < 512; ++sequence) {
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
    ring.Store(packet);
  }
  const std::vector<std::uint8_t> nack = {0x81, 205, 0, 3,    0x11, 0x22, 0x33, 0x44, 0x4C,
                                          0x4D, 0x44, 0x56, 0, 100,  0xFF, 0xFF};
  std::size_t resent = 0;
  for (auto _ : state) {
    ring.HandleRtcp(nack, [&](std::span<const std::uint8_t> bytes) { resent += bytes.size(); });
  }
  benchmark::DoNotOptimize(resent);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 17);
}
BENCHMARK(BM_AnswerNack);

}  // namespace
