#pragma once
// The payloads of one access unit's RTP packets, cut once and shared by every
// receiver of the unit, each of which puts its own RTP header in front
// (RtpStamper).

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "lomund/media/bytes.h"

namespace lomund::media {

// Immutable once made. The last payload ends the access unit: its packet
// carries the marker.
struct RtpPayloads {
  Bytes bytes;                    // every payload, back to back
  std::vector<std::size_t> ends;  // where each payload ends in `bytes`

  std::size_t size() const { return ends.size(); }
  ByteSpan operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    return ByteSpan(bytes).subspan(begin, ends[index] - begin);
  }
  // Appends one payload made of the given parts.
  void Add(std::initializer_list<ByteSpan> parts);
};

// Cuts an access unit into the payloads of packets of at most
// `max_packet_size` bytes, the 12-byte RTP header included.
using RtpPayloadCutter = RtpPayloads (*)(ByteSpan access_unit, std::size_t max_packet_size);

// An access unit's payloads, made on the first request for a packet size and
// kept for every later one: however many receivers a unit has, it is cut once
// per packet size. Holds payloads of one kind only (one cutter). Thread-safe,
// and lock-free once a size is cut: every receiver of a unit asks at the same
// moment. A copy starts empty, as the unit it belongs to may then change;
// assigning to a memo must not race with a Get on it.
class RtpPayloadMemo {
 public:
  RtpPayloadMemo() = default;
  RtpPayloadMemo(const RtpPayloadMemo&) noexcept {}
  RtpPayloadMemo& operator=(const RtpPayloadMemo& other) noexcept;
  ~RtpPayloadMemo();

  // The payloads of `access_unit` (the unit this memo belongs to) for the
  // packet size; cuts them with `cut` when none were made for that size. The
  // reference lives as long as the memo. Exceptions of `cut` pass through
  // and leave nothing behind.
  const RtpPayloads& Get(ByteSpan access_unit, std::size_t max_packet_size, RtpPayloadCutter cut) const;

 private:
  // Immutable once published; the newest first.
  struct Made {
    std::size_t max_packet_size;
    RtpPayloads payloads;
    const Made* older;
  };

  void Clear() noexcept;

  mutable std::mutex cutting_;  // one cut at a time; readers never take it
  mutable std::atomic<const Made*> newest_{nullptr};
};

}  // namespace lomund::media
