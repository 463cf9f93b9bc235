/*
 * Turns RTP video and audio arriving on a peer link into timestamped encoded frames on the frame
 * and audio buses. Start registers the three packet callbacks. Video is depacketised into H.264
 * access units, held back after a loss until a keyframe, and published relative to the first video
 * unit plus any resume offset. Audio waits until that first video time is stored; it is placed by
 * RTCP sender reports once both tracks have one, and otherwise relative to the first video time.
 * Parameter sets are taken from keyframes and reported when they change.
 */
#include "lomund/session/peer_receiver.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "lomund/encode/encoded_media.h"
#include "lomund/log.h"
#include "lomund/media/aac_timing.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/media_clock.h"
#include "lomund/rtcp_sender_report.h"
#include "lomund/transport/rtp_ids.h"

namespace lomund::session {

namespace {

// Half the 32-bit range: a jump larger than this counts as a wrap.
constexpr std::uint32_t kWrapThreshold = 0x80000000u;

// The published pts, nothing when it does not fit.
std::optional<std::int64_t> PublishedPts(std::int64_t relative, std::int64_t offset) {
  std::int64_t pts = 0;
  // The builtin reports overflow instead of wrapping, and the unit is then dropped.
  if (__builtin_add_overflow(relative, offset, &pts)) return std::nullopt;
  return pts;
}

}  // namespace

std::uint64_t PeerReceiver::TimestampUnwrapper::Unwrap(std::uint32_t ts) {
  if (!initialised_) {
    initialised_ = true;
    last_ = ts;
    return ts;
  }
  // With last_ at 0xFFFFFF00 and ts at 0x100, the drop is more than half the range, so wraps_
  // rises and the result is 0x100 plus 2^32.
  if (ts < last_ && last_ - ts > kWrapThreshold) {
    ++wraps_;
  } else if (ts > last_ && ts - last_ > kWrapThreshold && wraps_ > 0) {
    --wraps_;  // a late packet from before the wrap
  }
  last_ = ts;
  return ts + (static_cast<std::uint64_t>(wraps_) << 32);
}

PeerReceiver::PeerReceiver(transport::PeerLink* link, daemon::FrameBus* frames, daemon::AudioBus* audio,
                           std::uint32_t clock_rate, std::shared_ptr<IClock> clock)
    : link_(link),
      frame_bus_(frames),
      audio_bus_(audio),
      clock_rate_(clock_rate),
      clock_(clock != nullptr ? std::move(clock) : MakeSystemClock()) {}

void PeerReceiver::Start() {
  link_->OnVideoPacket([this](transport::PacketView packet) { OnVideo(packet); });
  link_->OnAudioPacket([this](transport::PacketView packet) { OnAudio(packet); });
  link_->OnRtcpPacket([this](transport::PacketView compound) { OnRtcp(compound); });
}

void PeerReceiver::OnRtcp(std::span<const std::uint8_t> compound) {
  for (const SenderReport& report : ReadSenderReports(compound)) {
    if (report.ssrc == transport::kVideoSsrc) sender_clock_.RecordVideo(report);
    if (report.ssrc == transport::kAudioSsrc) sender_clock_.RecordAudio(report);
  }
}

std::vector<std::uint8_t> PeerReceiver::ParameterSets() const {
  std::lock_guard lock(parameter_set_mutex_);
  return last_parameter_sets_;
}

void PeerReceiver::OnVideo(std::span<const std::uint8_t> packet) {
  media::H264AccessUnit unit;
  const bool whole = video_depacketizer_.Push(packet, unit);
  // After a loss, asks at once. While still waiting, asks again each time a round trip plus one
  // frame time passes without a keyframe.
  if (video_depacketizer_.TakeKeyframeRequest()) {
    awaiting_keyframe_ = true;
    AskForKeyframe();
  } else if (awaiting_keyframe_) {
    const auto retry_after = link_->RoundTrip() + std::chrono::nanoseconds(kFrameNs);
    if (clock_->Now() - keyframe_asked_at_ >= retry_after) AskForKeyframe();
  }
  // Units the depacketizer held back are handed on in order after this one.
  if (!whole) return;
  HandOn(unit);
  while (video_depacketizer_.TakePending(unit)) HandOn(unit);
}

void PeerReceiver::AskForKeyframe() {
  keyframe_asked_at_ = clock_->Now();
  link_->RequestKeyframe();
}

void PeerReceiver::HandOn(media::H264AccessUnit& unit) {
  // Each picture refers to the one before: after a loss a player would show
  // damage until the next keyframe, so it keeps its last good picture.
  if (unit.keyframe) awaiting_keyframe_ = false;
  if (awaiting_keyframe_) return;
  Publish(unit);
}

void PeerReceiver::OnAudio(std::span<const std::uint8_t> packet) {
  media::AacAccessUnit unit;
  if (!audio_depacketizer_.Push(packet, unit)) return;
  Publish(unit);
}

std::vector<std::uint8_t> PeerReceiver::CollectParameterSets(const media::H264AccessUnit& unit) {
  std::vector<std::uint8_t> sets;
  for (const media::ByteSpan nal : media::SplitAnnexB(unit.data)) {
    const std::uint8_t type = media::NalType(nal.front());
    if (type == media::kNalTypeSps || type == media::kNalTypePps) media::AppendAnnexBNal(sets, nal);
  }
  return sets;
}

void PeerReceiver::Publish(media::H264AccessUnit& unit) {
  // A timestamp whose tick value does not fit is dropped.
  const std::optional<std::int64_t> unwrapped_time =
      media::UnwrappedRtpUnitsToTicks(video_unwrapper_.Unwrap(unit.timestamp), media::kVideoClockRate);
  if (!unwrapped_time) return;
  const std::int64_t time = *unwrapped_time;
  // -1 means no video unit yet; this path stores the first time, and audio reads it with acquire.
  std::int64_t first = first_video_time_.load(std::memory_order_relaxed);
  const bool first_unit = first == -1;
  if (first_unit) first = time;
  // The first unit's relative time is always 0.
  const std::int64_t relative = time - first;
  sender_clock_.NoteVideo(unit.timestamp, relative);

  if (unit.keyframe) {
    std::vector<std::uint8_t> sets = CollectParameterSets(unit);
    if (!sets.empty()) {
      bool changed = false;
      {
        std::lock_guard lock(parameter_set_mutex_);
        changed = sets != last_parameter_sets_;
        if (changed) last_parameter_sets_ = sets;
      }
      if (changed && on_parameter_sets) on_parameter_sets(sets);
    }
  }

  if (!video_started_) {
    video_started_ = true;
    if (on_stream_up) {
      // If the resume point lies ahead, every later unit is shifted by the difference: resume_at
      // 5,000,000 with relative 0 gives an offset of 5,000,000, logged as 500 ms.
      const std::int64_t resume_at = on_stream_up();
      if (resume_at > relative) {
        resume_offset_.store(resume_at - relative, std::memory_order_relaxed);
        LOMUND_LOG_INFO("resume offset={}ms", (resume_at - relative) / 10'000);
      }
    }
  }
  // The sound path starts once it sees this, and the offset is in place by then.
  if (first_unit) first_video_time_.store(first, std::memory_order_release);

  const std::optional<std::int64_t> pts = PublishedPts(relative, resume_offset_.load(std::memory_order_relaxed));
  if (!pts) return;
  auto frame = std::make_shared<encode::EncodedFrame>();
  frame->data = std::move(unit.data);
  frame->pts = *pts;
  frame->duration = 0;
  frame->keyframe = unit.keyframe;
  frame_bus_->Publish(std::move(frame));
}

void PeerReceiver::Publish(media::AacAccessUnit& unit) {
  const std::int64_t first = first_video_time_.load(std::memory_order_acquire);
  if (first == -1) return;  // nothing to line the sound up with yet
  const std::uint32_t rate = clock_rate_.load(std::memory_order_relaxed);
  if (rate == 0) return;
  const std::optional<std::int64_t> media_time =
      media::UnwrappedRtpUnitsToTicks(audio_unwrapper_.Unwrap(unit.timestamp), rate);
  if (!media_time) return;
  // Placed by the sender reports once both tracks have one; until then on
  // the assumption that both tracks' RTP times started together at 0.
  const std::int64_t relative = sender_clock_.AudioTime(unit.timestamp, rate).value_or(*media_time - first);
  // Audio timed before the first video unit is dropped.
  if (relative < 0) return;
  const std::optional<std::int64_t> pts = PublishedPts(relative, resume_offset_.load(std::memory_order_relaxed));
  if (!pts) return;

  auto frame = std::make_shared<encode::EncodedAudioFrame>();
  frame->data = std::move(unit.data);
  frame->pts = *pts;
  // Each published audio unit is given one AAC unit's length at the current rate.
  frame->duration = media::AacUnitDuration100ns(rate);
  audio_bus_->Publish(std::move(frame));
}

}  // namespace lomund::session
