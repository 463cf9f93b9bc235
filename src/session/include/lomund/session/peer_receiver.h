#pragma once
// The receiving end of a watch: RTP from the viewer's peer link joined into
// H.264 and AAC access units, timed on the watch's timeline and published on
// the watch's buses. At the first picture it hands over from the holding
// card, so the received stream continues the card's timeline.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lomund/clock.h"
#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/media/aac_rtp_depacketizer.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "lomund/session/sender_report_clock.h"
#include "lomund/transport/peer_link.h"

namespace lomund::session {

class PeerReceiver {
 public:
  // Extends 32-bit RTP timestamps to 64 bits across wraps.
  class TimestampUnwrapper {
   public:
    std::uint64_t Unwrap(std::uint32_t ts);

   private:
    std::uint32_t last_ = 0;
    std::int64_t wraps_ = 0;
    bool initialised_ = false;
  };

  // A picture's length at the share's rate: a keyframe asked for comes
  // within a round trip and this, or is asked for again.
  static constexpr std::int64_t kFrameNs = 33'333'333;

  // Nothing is checked; the link and buses must outlive the receiver's use.
  // Without a clock, the system's.
  PeerReceiver(transport::PeerLink* link, daemon::FrameBus* frames, daemon::AudioBus* audio,
               std::uint32_t clock_rate, std::shared_ptr<IClock> clock = nullptr);
  PeerReceiver(const PeerReceiver&) = delete;
  PeerReceiver& operator=(const PeerReceiver&) = delete;

  // Installs the packet callbacks on the link. The owner closes the link
  // before it destroys the receiver.
  void Start();
  void OnVideo(std::span<const std::uint8_t> packet);
  void OnAudio(std::span<const std::uint8_t> packet);
  // The sharer's RTCP: its sender reports tie both tracks to one clock.
  void OnRtcp(std::span<const std::uint8_t> compound);
  std::vector<std::uint8_t> ParameterSets() const;
  // The sound's RTP clock rate in Hz; the watch stores the sharer's rate
  // when it learns it, from any thread.
  void SetClockRate(std::uint32_t rate) { clock_rate_.store(rate); }

  // Called once, at the first picture, with no lock held: the time (100 ns)
  // at which the received stream continues, or 0 for no hand-over. Set
  // before Start.
  std::function<std::int64_t()> on_stream_up;
  // Called with the new SPS and PPS whenever a keyframe's differ from the
  // last ones, with no lock held. Set before Start.
  std::function<void(std::span<const std::uint8_t>)> on_parameter_sets;

 private:
  // Written before first_video_time_ becomes visible; read by the sound path
  // only after it has seen that time.
  std::atomic<std::int64_t> resume_offset_{0};
  bool video_started_ = false;
  transport::PeerLink* link_;
  daemon::FrameBus* frame_bus_;
  daemon::AudioBus* audio_bus_;
  std::atomic<std::uint32_t> clock_rate_;

  // Publishes a picture unless one it refers to was lost.
  void HandOn(media::H264AccessUnit& unit);
  void AskForKeyframe();
  void Publish(media::H264AccessUnit& unit);
  void Publish(media::AacAccessUnit& unit);
  // The SPS and PPS of a keyframe, each behind 00 00 00 01; empty without.
  static std::vector<std::uint8_t> CollectParameterSets(const media::H264AccessUnit& unit);

  std::shared_ptr<IClock> clock_;
  // A picture was lost: none goes out until a keyframe, asked for at
  // keyframe_asked_at_ (and again while none comes).
  bool awaiting_keyframe_ = false;
  SteadyTimePoint keyframe_asked_at_{};
  media::H264RtpDepacketizer video_depacketizer_;
  media::AacRtpDepacketizer audio_depacketizer_;
  TimestampUnwrapper video_unwrapper_;
  TimestampUnwrapper audio_unwrapper_;
  SenderReportClock sender_clock_;
  // -1 until the first picture; stored with release after the offset.
  std::atomic<std::int64_t> first_video_time_{-1};
  mutable std::mutex parameter_set_mutex_;
  std::vector<std::uint8_t> last_parameter_sets_;
};

}  // namespace lomund::session
