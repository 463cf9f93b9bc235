/*
 * Sends the frames and audio units published on the buses to one peer link as RTP, with RTCP
 * sender reports about once a second. Start subscribes to both buses, ringing the doorbell of a
 * ShareDelivery, and joins that delivery. Each TakeTurn sends queued audio first, then at most one
 * picture, then reports when due. RTP times are relative to the first picture's pts, which also
 * anchors the wall clock for reports. Packets are stamped into a reused buffer and sent per track
 * in one call.
 */
#include "lomund/session/peer_sender.h"

#include <memory>

#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/rtcp_sender_report.h"
#include "lomund/rtp_wire.h"
#include "lomund/transport/rtp_ids.h"
#include "rtp_timestamps.h"

namespace lomund::session {

namespace {

constexpr std::uint64_t kVideoQueue = 8;
constexpr std::uint64_t kAudioQueue = 32;
constexpr std::size_t kMaxPacketSize = 1200;
constexpr auto kReportInterval = std::chrono::seconds(1);
// How long a queued sound unit may wait for the sender to wake for a picture
// and go out with it, before it wakes the sender itself.
constexpr auto kSoundMayWait = std::chrono::milliseconds(10);

media::RtpPacketizerConfig TrackConfig(std::uint8_t payload_type, std::uint32_t ssrc) {
  return {.payload_type = payload_type, .ssrc = ssrc, .max_payload_size = kMaxPacketSize, .initial_sequence = 0};
}

}  // namespace

// Both buses ring the delivery's doorbell as they queue, the audio bus
// letting its units wait for the next picture within kSoundMayWait;
// unsubscribes from both when the sender stops, video first.
class PeerSender::Subscriptions {
 public:
  Subscriptions(daemon::FrameBus& frames, daemon::AudioBus* audio, const std::shared_ptr<Doorbell>& doorbell)
      : frames_(frames),
        audio_(audio),
        video_(frames.Subscribe(kVideoQueue, 0)),
        sound_(audio != nullptr ? audio->Subscribe(kAudioQueue, -1) : nullptr) {
    video_->RingOnChange(doorbell);
    if (sound_ != nullptr) sound_->RingOnChange(doorbell, kSoundMayWait);
  }
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions() {
    frames_.Unsubscribe(video_);
    if (sound_ != nullptr) audio_->Unsubscribe(sound_);
  }

  daemon::FrameBus::Subscription& video() { return *video_; }
  daemon::AudioBus::Subscription* sound() { return sound_.get(); }

 private:
  daemon::FrameBus& frames_;
  daemon::AudioBus* audio_;
  std::shared_ptr<daemon::FrameBus::Subscription> video_;
  std::shared_ptr<daemon::AudioBus::Subscription> sound_;
};

PeerSender::PeerSender(transport::PeerLink* link, daemon::FrameBus* frames, daemon::AudioBus* audio,
                       std::uint32_t clock_rate, std::shared_ptr<ShareDelivery> delivery)
    : link_(link),
      frames_bus_(frames),
      audio_bus_(audio),
      clock_rate_(clock_rate),
      video_packetizer_(TrackConfig(transport::kVideoPayloadType, transport::kVideoSsrc)),
      audio_packetizer_(TrackConfig(transport::kAudioPayloadType, transport::kAudioSsrc)),
      shared_delivery_(std::move(delivery)) {}

PeerSender::~PeerSender() { Stop(); }

void PeerSender::Start() {
  std::lock_guard lock(start_mutex_);
  if (running_.load()) return;
  // Without a shared delivery, this sender gets a delivery of its own.
  delivery_ = shared_delivery_ != nullptr ? shared_delivery_ : std::make_shared<ShareDelivery>();
  subscriptions_ = std::make_unique<Subscriptions>(*frames_bus_, audio_bus_, delivery_->doorbell());
  // -1 means no picture has been sent yet; audio waits until there is one.
  base_ = -1;
  try {
    delivery_->Join(this);
  } catch (...) {
    subscriptions_.reset();
    delivery_.reset();
    throw;
  }
  running_.store(true);
}

void PeerSender::Stop() {
  std::lock_guard lock(start_mutex_);
  // Stop without a running sender, or a second Stop, does nothing.
  if (!running_.exchange(false)) return;
  delivery_->Leave(this);
  subscriptions_.reset();
  delivery_.reset();
  LOMUND_LOG_INFO("frames={} au={} bytes={:.1f}MiB", frames_.load(), access_units_.load(),
                  static_cast<double>(bytes_.load()) / 1048576.0);
}

PeerSender::Turn PeerSender::TakeTurn() {
  // Audio stays queued until the first picture sets the base.
  if (subscriptions_->sound() != nullptr && base_ >= 0) SendQueuedAudio(*subscriptions_->sound(), base_);
  const daemon::FrameBus::Frame frame = subscriptions_->video().PopFor(0);
  if (frame != nullptr) {
    if (base_ < 0) {
      base_ = frame->pts;
      // Pairs a steady time with a system time so that later reports can map one to the other.
      anchor_.emplace(SteadyClock::now(), std::chrono::time_point_cast<SystemTicks>(std::chrono::system_clock::now()));
      // Set one interval back so the first reports are due at once.
      last_reports_ = SteadyClock::now() - kReportInterval;
    }
    SendVideo(*frame, base_);
  }
  return {.next_reports = SendReportsWhenDue(), .sent_picture = frame != nullptr};
}

void PeerSender::SendQueuedAudio(daemon::AudioBus::Subscription& subscription, std::int64_t base) {
  // Everything queued goes to the link in one call.
  std::uint64_t units = 0;
  while (const daemon::AudioBus::Unit unit = subscription.TryPop()) {
    // Units older than the first picture are skipped.
    if (unit->pts < base) continue;
    // The audio RTP time counts at clock_rate_ from the first picture's pts.
    StampUnit(audio_packetizer_.Payloads(unit->rtp, unit->data), AudioRtpTimestamp(clock_rate_, unit->pts - base),
              audio_packetizer_);
    ++units;
  }
  if (units == 0) return;
  SendStamped(&transport::PeerLink::SendAudioPackets, audio_count_);
  access_units_ += units;
}

void PeerSender::SendVideo(const encode::EncodedFrame& frame, std::int64_t base) {
  StampUnit(video_packetizer_.Payloads(frame.rtp, frame.data), VideoRtpTimestamp(frame.pts - base),
            video_packetizer_);
  const std::uint64_t sent = SendStamped(&transport::PeerLink::SendVideoPackets, video_count_);
  if (sent > 0 && frames_.load() == 0) LOMUND_LOG_INFO("first frame packets={}", sent);
  // A picture the link sent no packets for is still counted in frames_ but also in refused_.
  if (sent == 0) {
    ++refused_;
    LOMUND_LOG_LIMITED_AT(refused_warnings_, LogLevel::Warn, "video track closed, refused={}", refused_);
  }
  ++frames_;
}

void PeerSender::StampUnit(const media::RtpPayloads& payloads, std::uint32_t timestamp, media::RtpStamper& stamper) {
  // packets_ grows but never shrinks, and stamped_ counts the entries holding the current batch;
  // entries are cleared and refilled in place.
  if (packets_.size() < stamped_ + payloads.size()) packets_.resize(stamped_ + payloads.size());
  for (std::size_t n = 0; n < payloads.size(); ++n) {
    media::Bytes& packet = packets_[stamped_++];
    packet.clear();
    stamper.AppendPacket(payloads, n, timestamp, packet);
  }
}

std::uint64_t PeerSender::SendStamped(
    std::size_t (transport::PeerLink::*send)(std::span<const transport::PacketView>), TrackCount& count) {
  // The views cover only this batch, and stamped_ is reset before sending so the next unit starts
  // at the front.
  views_.assign(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(stamped_));
  stamped_ = 0;
  const std::size_t sent = (link_->*send)(views_);
  // Counts cover only the packets the link reports as sent, taken from the front of the batch.
  for (std::size_t i = 0; i < sent; ++i) {
    bytes_ += packets_[i].size();
    count.Count(packets_[i]);
  }
  return sent;
}

void PeerSender::TrackCount::Count(const media::Bytes& packet) {
  ++packets;
  // Octets exclude the RTP header.
  octets += static_cast<std::uint32_t>(packet.size() - kRtpHeaderSize);
}

SteadyTimePoint PeerSender::SendReportsWhenDue() {
  const SteadyTimePoint now = SteadyClock::now();
  // Reports are due one interval after the last ones; the return value tells the caller when to
  // come back.
  if (anchor_ && now - last_reports_ < kReportInterval) return last_reports_ + kReportInterval;
  // No reports go out before the first picture has sent packets.
  if (!anchor_ || video_count_.packets == 0) return now + kReportInterval;
  last_reports_ = now;
  const media::SenderReportTimes times = anchor_->At(now, 0, clock_rate_);
  link_->SendRtcp(BuildSenderReport(
      {transport::kVideoSsrc, times.ntp, times.video_rtp, video_count_.packets, video_count_.octets}, transport::kVideoCname));
  // The audio report is sent only after an audio packet has gone out.
  if (audio_count_.packets != 0) {
    link_->SendRtcp(BuildSenderReport(
        {transport::kAudioSsrc, times.ntp, times.audio_rtp, audio_count_.packets, audio_count_.octets}, transport::kAudioCname));
  }
  return now + kReportInterval;
}

}  // namespace lomund::session
