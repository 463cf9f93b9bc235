#pragma once
// Fuzz input read as a sequence of packets, so that real captured packets make
// a seed: each record is a repeat count (one byte), a length (two bytes, big
// endian) and that many bytes, cut short at the end of the input. A record is
// handed out 1 + count times, its RTP sequence number counting up, so that a
// short input can make a long unit. The RTP timestamps of the packets handed
// out are noted, for checking that a rebuilt unit carries one of them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "lomund/media/rtp_packet.h"

namespace lomund::fuzz {

class PacketRecords {
 public:
  PacketRecords(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // False at the end of the input; else `packet` holds the next packet.
  bool Next(std::vector<std::uint8_t>& packet) {
    if (left_ == 0) {
      if (size_ - at_ < 3) return false;
      left_ = 1 + std::size_t{data_[at_]};
      const std::size_t length = static_cast<std::size_t>(data_[at_ + 1]) << 8 | data_[at_ + 2];
      at_ += 3;
      const std::size_t taken = std::min(length, size_ - at_);
      record_.assign(data_ + at_, data_ + at_ + taken);
      at_ += taken;
    } else if (record_.size() >= 4) {
      const std::uint16_t sequence = static_cast<std::uint16_t>((record_[2] << 8 | record_[3]) + 1);
      record_[2] = static_cast<std::uint8_t>(sequence >> 8);
      record_[3] = static_cast<std::uint8_t>(sequence);
    }
    --left_;
    packet = record_;
    lomund::media::RtpPacket rtp;
    if (lomund::media::ParseRtpPacket(packet, rtp)) timestamps_.insert(rtp.timestamp);
    return true;
  }

  // The timestamps of the packets handed out so far that parse as RTP.
  const std::set<std::uint32_t>& timestamps() const { return timestamps_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t left_ = 0;
  std::vector<std::uint8_t> record_;
  std::set<std::uint32_t> timestamps_;
};

}  // namespace lomund::fuzz
