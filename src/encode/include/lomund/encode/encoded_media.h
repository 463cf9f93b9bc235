#pragma once
// The records encoded media travels in, from the encoders (or a receiver)
// through the buses to the RTSP server and the peer senders. Once published a
// record is held as std::shared_ptr<const ...> and never changed again; only
// its RTP payloads are filled in, once, by the first receiver that asks.

#include <cstdint>
#include <vector>

#include "lomund/media/rtp_payloads.h"

namespace lomund::encode {

// One H.264 access unit in Annex B form. A keyframe begins with the SPS and
// PPS once the producer knows them.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;       // presentation time, 100 ns units
  std::int64_t duration = 0;  // 100 ns units
  bool keyframe = false;      // an IDR picture a decoder can start at
  media::RtpPayloadMemo rtp;  // `data` cut into RTP payloads, per packet size
};

// One raw AAC-LC access unit (1024 samples per channel), without ADTS header.
struct EncodedAudioFrame {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;       // presentation time, 100 ns units
  std::int64_t duration = 0;  // 100 ns units
  media::RtpPayloadMemo rtp;  // `data` cut into RTP payloads, per packet size
};

}  // namespace lomund::encode
