#pragma once
// What a sharer's sender reports say about its two tracks (each one's RTP
// time at one wall-clock instant), used to place sound on the picture's
// timeline whatever RTP time each track started at.

#include <cstdint>
#include <mutex>
#include <optional>

#include "lomund/rtcp_sender_report.h"

namespace lomund::session {

class SenderReportClock {
 public:
  void RecordVideo(const SenderReport& report);
  void RecordAudio(const SenderReport& report);
  // The newest picture: its RTP time and its time (100 ns) on the timeline.
  void NoteVideo(std::uint32_t rtp_timestamp, std::int64_t time);

  // The time (100 ns) on the picture's timeline of sound at `rtp_timestamp`
  // (clock `rate` Hz); none until both tracks have reported and a picture
  // has been noted.
  std::optional<std::int64_t> AudioTime(std::uint32_t rtp_timestamp, std::uint32_t rate) const;

 private:
  mutable std::mutex mutex_;
  std::optional<SenderReport> video_;
  std::optional<SenderReport> audio_;
  std::optional<std::pair<std::uint32_t, std::int64_t>> last_video_;
};

}  // namespace lomund::session
