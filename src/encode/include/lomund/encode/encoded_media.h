#pragma once
// The records encoded media travels in, from the encoders (or a receiver)
// through the buses to the RTSP server and the peer senders. Once published a
// record is held as std::shared_ptr<const ...> and never changed again.

#include <cstdint>
#include <vector>

namespace lomund::encode {

// One H.264 access unit in Annex B form. A keyframe begins with the SPS and
// PPS once the producer knows them.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;       // presentation time, 100 ns units
  std::int64_t duration = 0;  // 100 ns units
  bool keyframe = false;      // an IDR picture a decoder can start at
};

// One raw AAC-LC access unit (1024 samples per channel), without ADTS header.
struct EncodedAudioFrame {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;       // presentation time, 100 ns units
  std::int64_t duration = 0;  // 100 ns units
};

}  // namespace lomund::encode
