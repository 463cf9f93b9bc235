#pragma once
// Carries one share's encoded media to one admitted viewer: in its turns on
// the share's delivery thread it reads its own subscriptions to the share's
// buses, puts the viewer's own RTP headers in front of each access unit's
// payloads (cut once per unit for all viewers) and hands the packets to the
// viewer's offering peer link.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/doorbell.h"
#include "lomund/log_rate_limit.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/media/sender_report_anchor.h"
#include "lomund/session/share_delivery.h"
#include "lomund/transport/peer_link.h"

namespace lomund::session {

class PeerSender {
 public:
  // `audio` is null when the share has no sound. Nothing starts yet. The
  // link and the buses must outlive the sender. Without a `delivery` shared
  // with the share's other viewers the sender makes one of its own.
  PeerSender(transport::PeerLink* link, daemon::FrameBus* frames, daemon::AudioBus* audio, std::uint32_t clock_rate,
             std::shared_ptr<ShareDelivery> delivery = nullptr);
  PeerSender(const PeerSender&) = delete;
  PeerSender& operator=(const PeerSender&) = delete;
  ~PeerSender();

  // Subscribes and joins the delivery; does nothing while it runs. Throws
  // std::system_error when the delivery has no thread and none can be made.
  // Safe against a Stop on another thread.
  void Start();
  // Leaves the delivery and logs the totals; does nothing when not running.
  void Stop();

  struct Turn {
    // When the sender reports are next due.
    SteadyTimePoint next_reports;
    // A picture went out, and more may be queued behind it.
    bool sent_picture;
  };
  // The delivery thread's: sends the sound queued so far, at most one
  // picture and the reports that are due.
  Turn TakeTurn();

  // Video access units taken from the bus, sent or not.
  std::uint64_t frames() const { return frames_.load(); }
  // Bytes of every RTP packet the link took, headers included.
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  class Subscriptions;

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
  // The share's, or the sender's own while it runs.
  std::shared_ptr<ShareDelivery> shared_delivery_;
  std::shared_ptr<ShareDelivery> delivery_;
  // Made by Start, ended by Stop; the delivery thread reads them in between.
  std::unique_ptr<Subscriptions> subscriptions_;
  // The delivery thread's: the pts of the first picture sent, RTP time 0 on
  // both tracks; negative before it.
  std::int64_t base_ = -1;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> access_units_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::uint64_t refused_ = 0;  // the delivery thread's
  // This viewer's own: another viewer's closed track does not hide it.
  LogRateLimit refused_warnings_;
  // The delivery thread's: the instant the base was sent, which every report counts from.
  std::optional<media::SenderReportAnchor> anchor_;
  SteadyTimePoint last_reports_;
  TrackCount video_count_;
  TrackCount audio_count_;
  // The delivery thread's: the packets of one send (the first `stamped_`)
  // and the views the link takes, their storage reused.
  std::vector<media::Bytes> packets_;
  std::size_t stamped_ = 0;
  std::vector<transport::PacketView> views_;
  // Held by Start and Stop for their whole joining and leaving, so a Stop
  // never misses a join that a concurrent Start is making.
  std::mutex start_mutex_;
};

}  // namespace lomund::session
