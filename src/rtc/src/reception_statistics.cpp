/*
 * Keeps per-stream reception counters and turns them into one RTCP receiver report block.
 * NotePacket advances the highest sequence number, the received count and the jitter estimate.
 * NoteRtcp records the middle NTP bits of the source's latest sender report and when it arrived.
 * MakeReport derives cumulative and interval loss, writes the 32-byte report and saves the
 * interval baselines, so a second report with no packets in between shows a fraction lost of 0.
 */
#include "reception_statistics.h"

#include <algorithm>
#include <cstdlib>

#include "lomund/big_endian.h"
#include "lomund/rtcp.h"

namespace lomund::rtc {
namespace {

// Cumulative lost is a signed 24-bit field.
constexpr std::int64_t kMaxLost = 0x7FFFFF;
constexpr std::int64_t kMinLost = -0x800000;

}  // namespace

// The first packet fixes the base sequence number and the time origin for arrival units; jitter
// uses only differences, so the origin itself does not matter.
void ReceptionStatistics::NotePacket(std::int64_t highest, std::uint32_t timestamp, Clock::time_point arrival,
                                     bool resent) {
  if (!started_) {
    started_ = true;
    base_ = highest;
    first_arrival_ = arrival;
  }
  highest_ = highest;
  ++received_;
  if (resent) return;
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival - first_arrival_).count();
  // Arrival time in RTP timestamp units: 20 ms at a 90000 Hz clock is 20000 * 90000 / 1000000 =
  // 1800 units.
  const std::int64_t arrival_units = micros * clock_rate_ / 1'000'000;
  if (have_transit_) {
    // The cast through int32 makes a timestamp wrap come out as a small signed difference instead
    // of a value near 2^32.
    const std::int64_t spread = static_cast<std::int32_t>(timestamp - last_timestamp_);
    const std::int64_t d = std::llabs((arrival_units - last_arrival_units_) - spread);
    // Fixed-point form of J += (|D| - J) / 16 with J kept times 16: from 0, a d of 160 gives 160,
    // which is a jitter of 10 units.
    jitter_q4_ += d - ((jitter_q4_ + 8) >> 4);
  }
  have_transit_ = true;
  last_arrival_units_ = arrival_units;
  last_timestamp_ = timestamp;
}

bool ReceptionStatistics::NoteRtcp(std::span<const std::uint8_t> compound, std::uint32_t source,
                                   Clock::time_point now) {
  bool noted = false;
  ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
    // The sender's SSRC, then its NTP time.
    if (packet.type != kRtcpSenderReport || packet.body.size() < 12) return;
    if (ReadBigEndian32(packet.body.first(4)) != source) return;
    last_sender_report_ = SenderReportMiddle(packet.body);
    sender_report_arrival_ = now;
    noted = true;
  });
  return noted;
}

std::array<std::uint8_t, ReceptionStatistics::kReportSize> ReceptionStatistics::MakeReport(
    std::uint32_t reporter, std::uint32_t source, Clock::time_point now) {
  // Counts from the first sequence number to the highest: base 100 and highest 109 give 10.
  const std::int64_t expected = started_ ? highest_ - base_ + 1 : 0;
  // Receiving more than expected makes this negative; the clamp keeps it within the signed 24-bit
  // field.
  const std::int64_t lost = std::clamp(expected - received_, kMinLost, kMaxLost);
  const std::int64_t expected_interval = expected - expected_prior_;
  const std::int64_t lost_interval = expected_interval - (received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  // Fraction lost in 1/256 units: 3 lost of 50 expected in the interval gives (3 << 8) / 50 = 15.
  // No loss, or a negative loss, gives 0.
  const std::uint8_t fraction = expected_interval <= 0 || lost_interval <= 0
                                    ? 0
                                    : static_cast<std::uint8_t>(std::min<std::int64_t>(
                                          (lost_interval << 8) / expected_interval, 255));
  // Time since the last sender report in 1/65536 s: 0.5 s gives 32768. It stays 0 until a report
  // has arrived.
  std::uint32_t delay = 0;
  if (last_sender_report_ != 0) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - sender_report_arrival_).count();
    delay = static_cast<std::uint32_t>(std::max<std::int64_t>(since, 0) * 65536 / 1'000'000);
  }

  // 0x81 is version 2 with one report block; a length of 7 words makes (7 + 1) * 4 = 32 bytes.
  std::array<std::uint8_t, kReportSize> report{0x81, kRtcpReceiverReport, 0, 7};
  const std::span<std::uint8_t> out(report);
  WriteBigEndian32(out.subspan(4, 4), reporter);
  WriteBigEndian32(out.subspan(8, 4), source);
  WriteBigEndian32(out.subspan(12, 4), (std::uint32_t{fraction} << 24) | (static_cast<std::uint32_t>(lost) & 0xFFFFFF));
  WriteBigEndian32(out.subspan(16, 4), static_cast<std::uint32_t>(highest_));
  WriteBigEndian32(out.subspan(20, 4), static_cast<std::uint32_t>(jitter_q4_ >> 4));
  WriteBigEndian32(out.subspan(24, 4), last_sender_report_);
  WriteBigEndian32(out.subspan(28, 4), delay);
  return report;
}

}  // namespace lomund::rtc
