#pragma once
// Tallies one received RTP stream for the viewer benchmarks: packets, packets
// missing from the sequence, and the video frames that arrived whole. A frame
// is whole when every packet from the one after the previous frame's marker
// packet up to its own marker packet arrived (a single packet missing right
// before a new timestamp, where a marker was due, was the earlier frame's);
// the first frame starts at the first packet (a sender starts at a frame's
// beginning). Duplicates (NACK
// resends) count once. Not thread-safe.

#include <cstdint>
#include <map>

#include "lomund/media/rtp_packet.h"

namespace lomund::bench {

struct RtpTallySummary {
  std::uint64_t packets = 0;       // distinct packets received
  std::uint64_t lost_packets = 0;  // gaps in the sequence
  std::uint64_t whole_frames = 0;  // frames with every packet and the marker
  std::uint32_t last_timestamp = 0;
};

class RtpTally {
 public:
  // Ignores what is not a well-formed RTP packet.
  void Add(media::ByteSpan bytes) {
    media::RtpPacket rtp;
    if (!media::ParseRtpPacket(bytes, rtp)) return;
    std::int64_t unwrapped = 0;
    if (packets_.empty()) {
      first_sequence_ = rtp.sequence;
    } else {
      const auto highest_raw = static_cast<std::uint16_t>(first_sequence_ + highest_);
      unwrapped = highest_ + static_cast<std::int16_t>(static_cast<std::uint16_t>(rtp.sequence - highest_raw));
    }
    if (unwrapped > highest_ || packets_.empty()) highest_ = unwrapped;
    packets_.emplace(unwrapped, Packet{rtp.timestamp, rtp.marker});
  }

  RtpTallySummary Summary() const {
    RtpTallySummary summary;
    summary.packets = packets_.size();
    if (packets_.empty()) return summary;
    std::int64_t expected = packets_.begin()->first;
    bool open = false;
    bool damaged = false;
    std::uint32_t timestamp = 0;
    for (const auto& [sequence, packet] : packets_) {
      const auto missing = static_cast<std::uint64_t>(sequence - expected);
      summary.lost_packets += missing;
      expected = sequence + 1;
      if (!open || packet.timestamp != timestamp) {
        // A new frame. When the one before never saw its marker packet, the
        // first packet missing was that marker.
        timestamp = packet.timestamp;
        damaged = missing > (open ? 1u : 0u);
        open = true;
      } else if (missing > 0) {
        damaged = true;
      }
      if (packet.marker) {
        if (!damaged) ++summary.whole_frames;
        open = false;
        damaged = false;
      }
      if (packet.timestamp > summary.last_timestamp) summary.last_timestamp = packet.timestamp;
    }
    return summary;
  }

 private:
  struct Packet {
    std::uint32_t timestamp;
    bool marker;
  };
  std::map<std::int64_t, Packet> packets_;  // by unwrapped sequence number
  std::uint16_t first_sequence_ = 0;
  std::int64_t highest_ = 0;
};

}  // namespace lomund::bench
