#pragma once
// Carries one share's encoded media to one admitted viewer: its own thread
// reads the share's buses, puts the viewer's own RTP headers in front of each
// access unit's payloads (cut once per unit for all viewers) and hands the
// packets to the viewer's offering peer link.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/doorbell.h"
#include "lomund/log_rate_limit.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/media/sender_report_anchor.h"
#include "lomund/transport/peer_link.h"

namespace lomund::session {

class PeerSender {
 public:
  // `audio` is null when the share has no sound. Nothing starts yet. The
  // link and the buses must outlive the sender.
  PeerSender(transport::PeerLink* link, daemon::FrameBus* frames, daemon::AudioBus* audio, std::uint32_t clock_rate);
  PeerSender(const PeerSender&) = delete;
  PeerSender& operator=(const PeerSender&) = delete;
  ~PeerSender();

  // Starts the thread; does nothing while it runs. Throws std::system_error
  // when no thread can be made. Safe against a Stop on another thread.
  void Start();
  // Ends the thread and logs the totals; does nothing when not running.
  void Stop();

  // Video access units taken from the bus, sent or not.
  std::uint64_t frames() const { return frames_.load(); }
  // Bytes of every RTP packet the link took, headers included.
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  void Run();
  // Sends the queued sound from `base` on in one call of the link.
  void SendQueuedAudio(daemon::AudioBus::Subscription& subscription, std::int64_t base);
  void SendVideo(const encode::EncodedFrame& frame, std::int64_t base);
  struct TrackCount;
  // Adds one access unit's payloads, each behind the stamper's header, to
  // the packets of the next send.
  void StampUnit(const media::RtpPayloads& payloads, std::uint32_t timestamp, media::RtpStamper& stamper);
  // Sends the stamped packets in one call of `send`; counts what the link
  // took and returns the number of packets.
  std::uint64_t SendStamped(std::size_t (transport::PeerLink::*send)(std::span<const transport::PacketView>),
                            TrackCount& count);
  // About once a second once video went out: a sender report per track
  // that has sent something. Returns when to look again.
  SteadyTimePoint SendReportsWhenDue();

  // What one track has sent, for its sender reports.
  struct TrackCount {
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;  // payload only

    void Count(const media::Bytes& packet);
  };

  transport::PeerLink* link_;
  daemon::FrameBus* frames_bus_;
  daemon::AudioBus* audio_bus_;
  std::uint32_t clock_rate_;
  media::H264RtpPacketizer video_packetizer_;
  media::AacRtpPacketizer audio_packetizer_;
  std::atomic<bool> running_{false};
  // Rung by both subscriptions as they queue and by Stop: the thread sleeps
  // on it between units.
  const std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> access_units_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::uint64_t refused_ = 0;  // the sender thread's own
  // This viewer's own: another viewer's closed track does not hide it.
  LogRateLimit refused_warnings_;
  // The sender thread's own: the instant the base (RTP time 0 on both
  // tracks) was sent, which every report counts from.
  std::optional<media::SenderReportAnchor> anchor_;
  SteadyTimePoint last_reports_;
  TrackCount video_count_;
  TrackCount audio_count_;
  // The sender thread's own: the packets of one send (the first `stamped_`)
  // and the views the link takes, their storage reused.
  std::vector<media::Bytes> packets_;
  std::size_t stamped_ = 0;
  std::vector<transport::PacketView> views_;
  // Held by Start and Stop for the thread's whole start and end, so a Stop
  // never misses a thread that a concurrent Start is making.
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace lomund::session
