#pragma once
// Rebuilds raw AAC access units from RTP packets of one stream (RFC 3640
// AAC-hbr with one AU header per packet), in arrival order.

#include <cstdint>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_sequence_tracker.h"

namespace lomund::media {

struct AacAccessUnit {
  Bytes data;  // one raw access unit
  std::uint32_t timestamp = 0;
};

// Packets with several AU headers are dropped; a unit missing a fragment is
// thrown away. Not thread-safe; one stream, one thread.
class AacRtpDepacketizer {
 public:
  // Takes one packet; true when an access unit was written to `out`.
  bool Push(ByteSpan packet, AacAccessUnit& out);

 private:
  void Discard();

  Bytes partial_;
  std::uint32_t expected_size_ = 0;  // 0 while nothing is being collected
  std::uint32_t partial_timestamp_ = 0;
  RtpSequenceTracker sequence_;
};

}  // namespace lomund::media
