// H.264 RTP packetizing and depacketizing of 720p access units at 6 Mbit/s
// and 30 frames/s: one keyframe of 100 kB and 29 delta units per second, four
// slices each. Reports throughput and heap allocations per access unit, and
// what a share's viewers pay for the packets of each unit.

#include <benchmark/benchmark.h>

#include <random>

#include "allocation_counter.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/media/rtp_payloads.h"
#include "lomund/test/rtp_units.h"

namespace lomund::media {
namespace {

constexpr std::size_t kBytesPerSecond = 6'000'000 / 8;
constexpr std::size_t kFramesPerSecond = 30;
constexpr std::size_t kKeyframeBytes = 100'000;
constexpr std::size_t kSlices = 4;
constexpr std::uint32_t kTimestampStep = 90'000 / kFramesPerSecond;

Bytes MakeUnit(std::mt19937& random, std::size_t size, bool keyframe) {
  std::uniform_int_distribution<int> byte(1, 255);  // no zero bytes, so no start codes inside
  Bytes unit;
  if (keyframe) {
    AppendAnnexBNal(unit, Bytes{0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40});
    AppendAnnexBNal(unit, Bytes{0x68, 0xCE, 0x3C, 0x80});
  }
  for (std::size_t s = 0; s < kSlices; ++s) {
    Bytes slice(size / kSlices);
    slice[0] = keyframe ? 0x65 : 0x41;
    for (std::size_t i = 1; i < slice.size(); ++i) slice[i] = static_cast<std::uint8_t>(byte(random));
    AppendAnnexBNal(unit, slice);
  }
  return unit;
}

// One second of video.
std::vector<Bytes> MakeSecond() {
  std::mt19937 random(7);
  std::vector<Bytes> units;
  const std::size_t delta_bytes = (kBytesPerSecond - kKeyframeBytes) / (kFramesPerSecond - 1);
  for (std::size_t i = 0; i < kFramesPerSecond; ++i)
    units.push_back(MakeUnit(random, i == 0 ? kKeyframeBytes : delta_bytes, i == 0));
  return units;
}

RtpPacketizerConfig Config() {
  return {.payload_type = 96, .ssrc = 0x4C4D4456, .max_payload_size = 1200, .initial_sequence = 1};
}

void BM_H264Packetize(benchmark::State& state) {
  const std::vector<Bytes> units = MakeSecond();
  H264RtpPacketizer packetizer(Config());
  std::vector<Bytes> packets;
  std::uint32_t timestamp = 0;
  std::int64_t bytes = 0, count = 0;
  const std::int64_t allocations_before = bench::AllocationCount();
  for (auto _ : state) {
    for (const Bytes& unit : units) {
      packets.clear();
      timestamp += kTimestampStep;
      lomund::test::Packetize(packetizer, unit, timestamp, packets);
      benchmark::DoNotOptimize(packets.data());
      bytes += static_cast<std::int64_t>(unit.size());
      ++count;
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["allocs_per_unit"] =
      static_cast<double>(bench::AllocationCount() - allocations_before) / static_cast<double>(count);
  state.counters["units_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264Packetize);

// What the share's viewers pay together: each unit cut once, then stamped
// with each viewer's headers into a packet buffer of its own, as a viewer's
// sender does. Divide by the viewers for one viewer's cost.
void BM_H264StampForViewers(benchmark::State& state) {
  const std::vector<Bytes> units = MakeSecond();
  std::vector<H264RtpPacketizer> viewers(static_cast<std::size_t>(state.range(0)), H264RtpPacketizer(Config()));
  Bytes packet;
  std::uint32_t timestamp = 0;
  std::int64_t count = 0;
  const std::int64_t allocations_before = bench::AllocationCount();
  for (auto _ : state) {
    for (const Bytes& unit : units) {
      const RtpPayloadMemo payloads_of_unit;
      timestamp += kTimestampStep;
      for (H264RtpPacketizer& viewer : viewers) {
        const RtpPayloads& payloads = viewer.Payloads(payloads_of_unit, unit);
        for (std::size_t n = 0; n < payloads.size(); ++n) {
          packet.clear();
          viewer.AppendPacket(payloads, n, timestamp, packet);
          benchmark::DoNotOptimize(packet.data());
        }
      }
      ++count;
    }
  }
  state.counters["allocs_per_unit"] =
      static_cast<double>(bench::AllocationCount() - allocations_before) / static_cast<double>(count);
  state.counters["units_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264StampForViewers)->Arg(1)->Arg(8);

// Moves every packet's sequence number and timestamp on by one pass, so the
// same packets can be fed again as if the stream went on.
void AdvancePass(std::vector<Bytes>& packets, std::uint32_t pass_ticks) {
  const auto sequence_step = static_cast<std::uint16_t>(packets.size());
  for (Bytes& p : packets) {
    const auto sequence = static_cast<std::uint16_t>((p[2] << 8 | p[3]) + sequence_step);
    const std::uint32_t timestamp = (std::uint32_t{p[4]} << 24 | p[5] << 16 | p[6] << 8 | p[7]) + pass_ticks;
    p[2] = static_cast<std::uint8_t>(sequence >> 8);
    p[3] = static_cast<std::uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
  }
}

void BM_H264Depacketize(benchmark::State& state) {
  const std::vector<Bytes> units = MakeSecond();
  H264RtpPacketizer packetizer(Config());
  std::vector<Bytes> packets;
  std::uint32_t timestamp = 0;
  for (const Bytes& unit : units) lomund::test::Packetize(packetizer, unit, timestamp += kTimestampStep, packets);
  H264RtpDepacketizer depacketizer;
  H264AccessUnit unit;
  std::int64_t bytes = 0, count = 0;
  const std::int64_t allocations_before = bench::AllocationCount();
  for (auto _ : state) {
    for (const Bytes& packet : packets) {
      if (!depacketizer.Push(packet, unit)) continue;
      do {
        bytes += static_cast<std::int64_t>(unit.data.size());
        ++count;
      } while (depacketizer.TakePending(unit));
    }
    state.PauseTiming();
    AdvancePass(packets, timestamp);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["allocs_per_unit"] =
      static_cast<double>(bench::AllocationCount() - allocations_before) / static_cast<double>(count);
  state.counters["units_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264Depacketize);

}  // namespace
}  // namespace lomund::media
