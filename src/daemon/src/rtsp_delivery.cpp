#include <random>
#include <utility>

#include "lomund/frame_trace.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/rtp_wire.h"
#include "rtsp_rtcp.h"
#include "rtsp_session.h"

namespace lomund::daemon {

namespace {

constexpr auto kSenderReportInterval = std::chrono::seconds(1);
constexpr auto kStatisticsInterval = std::chrono::seconds(2);
constexpr auto kGoodbyeGrace = std::chrono::seconds(1);
// Sound waits at most this long for a picture to go out with, so that most
// of it shares the picture's send.
constexpr auto kSoundWait = std::chrono::milliseconds(10);
// Longer gaps between pictures are pauses, not the stream's pace.
constexpr std::int64_t kLongestPictureInterval = SystemTicks(std::chrono::seconds(1)).count();
constexpr double kKeyframeRateFps = 20.0;

// FFmpeg takes an RTP time of 0 for "not set" and re-bases on the next
// packet, so timestamps start at a random non-zero value.
std::uint32_t RandomTimestampBase() {
  std::random_device device;
  std::uint32_t base = 0;
  while (base == 0) {
    base = device();
  }
  return base;
}

}  // namespace

void RtspSession::StartDelivery() {
  if (delivery_started_) {
    return;  // a renewed PLAY continues the timeline
  }
  delivery_started_ = true;
  const auto now = SteadyClock::now();
  first_pts_ = subscriptions_.video()->FirstQueuedPts();
  base_ = context_.timestamp_base ? context_.timestamp_base() : RandomTimestampBase();
  last_sender_reports_ = now - kSenderReportInterval;
  last_statistics_ = now;
}

SteadyTimePoint RtspSession::NextTimedTurn() const {
  // Reports wait for the first picture, whose arrival rings.
  SteadyTimePoint next = last_statistics_ + kStatisticsInterval;
  if (video_sent_) next = std::min(next, last_sender_reports_ + kSenderReportInterval);
  if (!writer_.empty()) next = std::min(next, sound_due_);
  return next;
}

std::optional<RtspSession::DeliveryWait> RtspSession::TryDeliveryTurn(bool writable) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  DeliveryWait wait;
  if (!DeliveryTurn(writable) || goodbye_deadline_) {
    // The session's own thread ends the session, or waits out the goodbye.
    delivery_ended_ = !goodbye_deadline_;
    doorbell_->Ring();
    wait.leave = true;
    return wait;
  }
  wait.next_turn = next_timed_turn_;
  if (blocked_) wait.full_socket = context_.socket;
  return wait;
}

bool RtspSession::DeliveryTurn(bool writable) {
  const auto now = SteadyClock::now();
  if (blocked_) {
    // What is left goes first; the buses hold what came since, and drop to
    // the next keyframe for a player that takes too long.
    if (!NoteSend(writer_.Send(writable), now)) return false;
    if (blocked_) {
      if (now < stall_deadline_) {
        next_timed_turn_ = stall_deadline_;
        return true;
      }
      CloseStalled();
      return false;
    }
  }
  // Anything but sound goes out at once, and sound with it.
  bool send_now = false;
  if (subscriptions_.video()->IsClosed()) {
    // The stream ended: say goodbye on each track, then give the player a
    // moment to tear down.
    LOMUND_LOG_INFO("client={} stream ended", context_.client);
    AppendGoodbye();
    goodbye_deadline_ = now + kGoodbyeGrace;
    send_now = true;
  } else {
    const bool first_known = first_pts_ >= 0;
    DeliverAudio(now);
    send_now = DeliverVideo(now);
    if (!first_known && first_pts_ >= 0) {
      DeliverAudio(now);  // the sound that waited for the first picture
    }
  }
  if (!goodbye_deadline_ && AppendSenderReports(now)) {
    send_now = true;
  }
  if (!writer_.empty() && (send_now || now >= sound_due_)) {
    const auto started = SteadyClock::now();
    const bool sent = NoteSend(writer_.Send(false), now);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started).count();
    worst_send_us_ = std::max<std::int64_t>(worst_send_us_, took);
    frame_trace::Mark(frame_trace::Hop::kSent);
    if (!sent) return false;
  }
  ReportStatistics(now);
  next_timed_turn_ = blocked_ ? stall_deadline_ : NextTimedTurn();
  return true;
}

bool RtspSession::NoteSend(RtspWriter::Outcome outcome, SteadyTimePoint now) {
  if (outcome == RtspWriter::Outcome::kFailed) {
    LOMUND_LOG_DEBUG("client {} send failed", context_.client);
    return false;
  }
  const bool was_blocked = std::exchange(blocked_, outcome == RtspWriter::Outcome::kBlocked);
  if (blocked_ && !was_blocked) stall_deadline_ = now + kSendTimeout;
  return true;
}

void RtspSession::CloseStalled() {
  if (!writer_.AtUnitBoundary()) {
    // The player took part of a packet and then nothing: no goodbye can
    // follow it.
    LOMUND_LOG_DEBUG("client {} send failed inside a packet", context_.client);
    writer_.Discard();
    return;
  }
  // What the player has ends between two packets: a goodbye there lets it
  // end cleanly whenever it reads on.
  LOMUND_LOG_INFO("client {} read too little for {} s, closing", context_.client, kSendTimeout.count());
  writer_.Discard();
  AppendGoodbye();
  writer_.WriteIfRoom();
}

void RtspSession::DeliverAudio(SteadyTimePoint now) {
  auto* audio = subscriptions_.audio();
  if (!audio || first_pts_ < 0) {
    return;  // sound waits in its subscription until the first picture is known
  }
  while (const auto unit = audio->TryPop()) {
    // The unit still playing when the first picture shows is sent: it holds
    // the sound of that picture, and a player that starts each track at its
    // first packet would otherwise play the sound up to a unit early.
    if (unit->pts + unit->duration <= first_pts_) {
      ++audio_predating_;
      continue;
    }
    if (unit->pts <= audio_.last_pts) {
      continue;  // sent before a renewed PLAY
    }
    if (writer_.empty()) {
      // Waiting for a picture that is not due within the wait would only
      // cost a wake of its own: such sound goes out at once.
      sound_due_ = NextPictureExpected() <= now + kSoundWait ? now + kSoundWait : now;
    }
    audio_.last_timestamp = AudioRtpTimestamp(base_, first_pts_, unit->pts, audio_clock_rate_);
    audio_.last_pts = unit->pts;
    writer_.Keep(unit);
    AppendPackets(audio_, audio_packetizer_, audio_packetizer_.Payloads(unit->rtp, unit->data), audio_.last_timestamp);
    ++audio_sent_;
  }
}

SteadyTimePoint RtspSession::NextPictureExpected() const {
  if (picture_interval_ <= 0) return SteadyTimePoint::max();
  return last_picture_at_ + std::chrono::duration_cast<SteadyClock::duration>(SystemTicks(picture_interval_));
}

bool RtspSession::DeliverVideo(SteadyTimePoint now) {
  bool appended = false;
  // Everything queued goes out in one send.
  while (const FrameBus::Frame frame = subscriptions_.video()->PopFor(0)) {
    if (first_pts_ < 0) {
      first_pts_ = frame->pts;
    }
    if (frame->pts <= video_.last_pts) {
      continue;  // sent before a renewed PLAY
    }
    if (video_.last_pts != INT64_MIN) {
      const std::int64_t interval = frame->pts - video_.last_pts;
      picture_interval_ = interval <= kLongestPictureInterval ? interval : 0;
    }
    last_picture_at_ = now;
    video_.last_timestamp = VideoRtpTimestamp(base_, first_pts_, frame->pts);
    video_.last_pts = frame->pts;
    writer_.Keep(frame);
    const media::RtpPayloads& payloads = video_packetizer_.Payloads(frame->rtp, frame->data);
    AppendPackets(video_, video_packetizer_, payloads, video_.last_timestamp);
    video_sent_ = video_sent_ || payloads.size() != 0;
    appended = true;
    ++frames_sent_;
    if (frame->keyframe) {
      ++keyframes_sent_;
    }
  }
  return appended;
}

const media::SenderReportAnchor& RtspSession::Anchor(SteadyTimePoint now) {
  if (!anchor_) {
    anchor_.emplace(now, std::chrono::time_point_cast<SystemTicks>(std::chrono::system_clock::now()));
  }
  return *anchor_;
}

bool RtspSession::AppendSenderReports(SteadyTimePoint now) {
  if (now - last_sender_reports_ < kSenderReportInterval || !video_sent_) {
    return false;
  }
  const auto times = Anchor(now).At(now, base_, audio_clock_rate_);
  AppendInterleaved(video_.channels.rtcp, BuildSenderReport(video_packetizer_.config().ssrc, times.ntp,
                                                              times.video_rtp, video_.packets, video_.octets));
  if (subscriptions_.audio() && audio_.packets > 0) {
    AppendInterleaved(audio_.channels.rtcp, BuildSenderReport(audio_packetizer_.config().ssrc, times.ntp,
                                                              times.audio_rtp, audio_.packets, audio_.octets));
  }
  last_sender_reports_ = now;
  return true;
}

void RtspSession::AppendGoodbye() {
  const auto now = SteadyClock::now();
  const auto times = Anchor(now).At(now, base_, audio_clock_rate_);
  auto video = BuildSenderReport(video_packetizer_.config().ssrc, times.ntp, times.video_rtp, video_.packets,
                                 video_.octets);
  AppendBye(video, video_packetizer_.config().ssrc);
  AppendInterleaved(video_.channels.rtcp, video);
  if (subscriptions_.audio()) {
    auto audio = BuildSenderReport(audio_packetizer_.config().ssrc, times.ntp, times.audio_rtp, audio_.packets,
                                   audio_.octets);
    AppendBye(audio, audio_packetizer_.config().ssrc);
    AppendInterleaved(audio_.channels.rtcp, audio);
  }
}

void RtspSession::ReportStatistics(SteadyTimePoint now) {
  const auto elapsed = now - last_statistics_;
  if (elapsed < kStatisticsInterval) {
    return;
  }
  const double seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
  const double fps = static_cast<double>(frames_sent_ - frames_at_last_report_) / seconds;
  const auto dropped = subscriptions_.video()->Dropped();
  const auto audio_dropped = subscriptions_.audio() ? subscriptions_.audio()->Dropped() : 0;
  LOMUND_LOG_INFO(
      "client {} delivered {:.1f} fps ({} frames, {} keyframes, {} dropped, worst send {} us, {} RTCP in), audio {} "
      "AUs ({} dropped, {} predating the first frame)",
      context_.client, fps, frames_sent_, keyframes_sent_, dropped, worst_send_us_, reader_.interleaved_frames(),
      audio_sent_, audio_dropped, audio_predating_);
  if (dropped != 0 && fps < kKeyframeRateFps) {
    // A slow player stays slow: said once, then counted.
    LOMUND_LOG_LIMITED_AT(
        keyframe_rate_warnings_, LogLevel::Warn,
        "client {} is only keeping up with about the keyframe rate. The client is reading slower than we produce, so "
        "the frame bus resyncs every GOP and the client sees roughly one frame per keyframe.",
        context_.client);
  }
  last_statistics_ = now;
  worst_send_us_ = 0;
  frames_at_last_report_ = frames_sent_;
}

void RtspSession::AppendPackets(Track& track, media::RtpStamper& stamper, const media::RtpPayloads& payloads,
                                std::uint32_t timestamp) {
  for (std::size_t n = 0; n < payloads.size(); ++n) {
    header_.clear();
    AppendInterleavedHeader(track.channels.rtp, kRtpHeaderSize + payloads[n].size());
    stamper.AppendHeader(payloads, n, timestamp, header_);
    writer_.AppendCopy(header_);
    writer_.AppendShared(payloads[n]);
    writer_.EndUnit();
    ++track.packets;
    track.octets += static_cast<std::uint32_t>(payloads[n].size());
  }
}

void RtspSession::AppendInterleaved(std::uint8_t channel, std::span<const std::uint8_t> packet) {
  header_.clear();
  AppendInterleavedHeader(channel, packet.size());
  writer_.AppendCopy(header_);
  writer_.AppendCopy(packet);
  writer_.EndUnit();
}

void RtspSession::AppendInterleavedHeader(std::uint8_t channel, std::size_t length) {
  header_.push_back('$');
  header_.push_back(channel);
  header_.push_back(static_cast<std::uint8_t>(length >> 8));
  header_.push_back(static_cast<std::uint8_t>(length));
}

}  // namespace lomund::daemon
