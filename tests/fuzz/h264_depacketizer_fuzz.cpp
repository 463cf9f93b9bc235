// The H.264 depacketizer fed a sequence of packets with any headers (sequence
// numbers, timestamps, markers) and payloads. Every access unit handed out is
// non-empty, within the cap, made of start-code-led NAL units, and carries the
// timestamp of a packet it was rebuilt from; the unit in progress never
// passes the cap.

#include <set>

#include "fuzz_check.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "packet_records.h"

namespace {

using namespace lomund::media;

void CheckUnit(const H264AccessUnit& unit, const std::set<std::uint32_t>& timestamps) {
  LOMUND_FUZZ_CHECK(!unit.data.empty());
  LOMUND_FUZZ_CHECK(unit.data.size() <= H264RtpDepacketizer::kMaxUnitBytes);
  LOMUND_FUZZ_CHECK(unit.data.size() > 4 && unit.data[0] == 0 && unit.data[1] == 0 && unit.data[2] == 0 &&
                    unit.data[3] == 1);
  LOMUND_FUZZ_CHECK(timestamps.count(unit.timestamp) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lomund::fuzz::PacketRecords records(data, size);
  H264RtpDepacketizer depacketizer;
  H264AccessUnit unit;
  std::vector<std::uint8_t> packet;
  while (records.Next(packet)) {
    if (depacketizer.Push(packet, unit)) {
      do {
        CheckUnit(unit, records.timestamps());
      } while (depacketizer.TakePending(unit));
    }
    LOMUND_FUZZ_CHECK(depacketizer.buffered_bytes() <= H264RtpDepacketizer::kMaxUnitBytes);
  }
  return 0;
}
