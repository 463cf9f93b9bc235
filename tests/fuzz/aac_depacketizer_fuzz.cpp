// The AAC depacketizer fed a sequence of packets with any headers (sequence
// numbers, timestamps, markers) and payloads. Every access unit handed out is
// non-empty, no longer than an AU header can state (13 bits), and carries the
// timestamp of a packet it was rebuilt from.

#include "fuzz_check.h"
#include "lomund/media/aac_rtp_depacketizer.h"
#include "packet_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lomund::media;
  constexpr std::size_t kMaxAuBytes = (1 << 13) - 1;
  lomund::fuzz::PacketRecords records(data, size);
  AacRtpDepacketizer depacketizer;
  AacAccessUnit unit;
  std::vector<std::uint8_t> packet;
  while (records.Next(packet)) {
    if (depacketizer.Push(packet, unit)) {
      LOMUND_FUZZ_CHECK(!unit.data.empty());
      LOMUND_FUZZ_CHECK(unit.data.size() <= kMaxAuBytes);
      LOMUND_FUZZ_CHECK(records.timestamps().count(unit.timestamp) == 1);
    }
  }
  return 0;
}
