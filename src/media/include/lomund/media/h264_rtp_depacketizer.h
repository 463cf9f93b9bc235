#pragma once
// Rebuilds H.264 access units from RTP packets (RFC 6184: single NAL unit
// packets, STAP-A and FU-A) of one stream, in arrival order.

#include <array>
#include <cstddef>
#include <cstdint>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_sequence_tracker.h"

namespace lomund::media {

struct H264AccessUnit {
  Bytes data;  // NAL units, each behind 00 00 00 01
  std::uint32_t timestamp = 0;
  bool keyframe = false;  // holds an IDR slice, SPS or PPS
};

// True for the header byte of an IDR slice, SPS or PPS.
bool IsKeyframeNal(std::uint8_t header);

// Hands out only whole access units: one with a lost, malformed or
// incomplete part is dropped. Duplicated and late packets are ignored. Units
// are handed out only from a known boundary on: the first packet starts a
// unit only when it opens one (an access unit delimiter or an SPS), since
// earlier packets may have been lost unseen; after that, a marker bit or a
// new timestamp marks where a unit begins.
// Not thread-safe; one stream, one thread.
class H264RtpDepacketizer {
 public:
  // What the access unit in progress may hold; past it the unit is dropped.
  static constexpr std::size_t kMaxUnitBytes = std::size_t{8} << 20;

  // Takes one packet; true when an access unit was written to `out`.
  // One packet can complete two units: after a true result, call TakePending
  // until it returns false to receive the rest in order.
  bool Push(ByteSpan packet, H264AccessUnit& out);
  bool TakePending(H264AccessUnit& out);

  // True once after a unit was dropped, damaged or with its start possibly
  // missing: each picture refers to the one before, so the pictures after it
  // lack their reference until the next keyframe, and the owner asks the
  // sender for one. Not asked again until a keyframe has been handed out.
  bool TakeKeyframeRequest();

  // Bytes held for the access unit in progress.
  std::size_t buffered_bytes() const { return access_unit_.size() + fragment_.size(); }

 private:
  void Consume(ByteSpan packet);
  void ReadStapA(ByteSpan payload);
  void ReadFuA(ByteSpan payload);
  void MissStart();
  bool Reserve(std::size_t bytes);
  void AppendNal(ByteSpan nal);
  void EndAccessUnit();
  void TakeAccessUnit();
  void Reset();

  Bytes access_unit_;
  Bytes fragment_;  // the NAL unit being rebuilt from FU-A, header byte first
  bool fragment_active_ = false;
  std::uint32_t timestamp_ = 0;
  bool have_timestamp_ = false;
  bool keyframe_ = false;
  bool damaged_ = false;
  // A packet of the unit in progress was taken, even one that left nothing.
  bool unit_open_ = false;
  RtpSequenceTracker sequence_;
  bool keyframe_wanted_ = false;     // a unit was dropped
  bool keyframe_requested_ = false;  // and the owner has been told

  // Completed units not yet handed out, oldest at ready_head_.
  std::array<H264AccessUnit, 3> ready_;
  std::size_t ready_head_ = 0;
  std::size_t ready_count_ = 0;
};

}  // namespace lomund::media
