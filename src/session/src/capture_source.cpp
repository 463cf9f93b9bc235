#include "lomund/session/capture_source.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "lomund/clock.h"
#include "lomund/error.h"
#include "lomund/frame_trace.h"
#include "lomund/log.h"
#include "lomund/media/media_clock.h"

namespace lomund::session {

namespace {

using media::kTicksPerSecond;
// The part of a frame's wait left to the precise sleeper.
constexpr auto kSleeperMargin = std::chrono::milliseconds(1);
// Longer than any grab and conversion takes: a capture time further back than
// this is on some other clock.
constexpr std::int64_t kLongestCaptureDelay100ns = 10'000'000;

}  // namespace

CaptureSource::CaptureSource(platform::gfx::DevicePtr device, std::unique_ptr<capture::ICapturer> capturer,
                             std::shared_ptr<encode::H264Encoder> encoder,
                             std::unique_ptr<encode::VideoProcessor> converter, daemon::FrameBus& frames,
                             std::uint32_t target_fps, CaptureSourceOptions options)
    : device_(std::move(device)),
      capturer_(std::move(capturer)),
      encoder_(std::move(encoder)),
      converter_(std::move(converter)),
      frames_(&frames),
      options_(std::move(options)),
      frame_interval_(static_cast<std::int64_t>(kTicksPerSecond / std::max(target_fps, 1u))),
      fps_(target_fps) {
  LOMUND_CHECK(target_fps > 0, "target frame rate must be positive");
  LOMUND_CHECK(device_ != nullptr && capturer_ != nullptr && encoder_ != nullptr && converter_ != nullptr,
               "a capture source needs a device, a capturer, an encoder and a converter");
}

CaptureSource::~CaptureSource() { Stop(); }

void CaptureSource::Start(std::uint64_t first_frame_number) {
  if (running_.exchange(true)) return;
  first_frame_number_ = first_frame_number;
  encode_thread_ = std::thread([this] { EncodeLoop(); });
  capturer_->Start([this](const capture::CapturedFrame& frame) { OnFrame(frame); });
  LOMUND_LOG_INFO("{} -> {}x{} {}", capturer_->name(), converter_->width(), converter_->height(),
                  encoder_->gpu_input() ? "GPU path" : "system memory");
}

void CaptureSource::Stop() {
  if (!running_.exchange(false)) return;
  capturer_->Stop();
  {
    // Taken so that an encode thread between its check and its wait sees the change.
    std::lock_guard lock(mutex_);
  }
  wake_.notify_all();
  if (encode_thread_.joinable()) encode_thread_.join();
  LOMUND_LOG_INFO("captured={} encoded={} repeated={} dropped={} skipped={}", captured_.load(), encoded_.load(),
                  repeated_.load(), dropped_.load(), skipped_.load());
}

bool CaptureSource::IsAlive() const { return capturer_->alive(); }

void CaptureSource::OnFrame(const capture::CapturedFrame& frame) {
  if (!running_.load()) return;
  ++captured_;
  if (first_capture_time_ == 0) first_capture_time_ = frame.timestamp;
  const std::int64_t rel = frame.timestamp - first_capture_time_;
  if (next_due_time_ == 0) next_due_time_ = rel;
  // A picture that finds no slot to be written (the encoder still reads all
  // but the newest: an encoder with pictures in flight) is dropped as one
  // that came too soon is.
  const bool too_soon = rel + frame_interval_ / 2 < next_due_time_;
  const std::optional<std::size_t> slot = too_soon ? std::nullopt : WritableSlot();
  if (!slot) {
    ++dropped_;
    unconverted_ = platform::gfx::Bounding(unconverted_, frame.changed);
    return;
  }
  next_due_time_ = std::max(next_due_time_ + frame_interval_, rel);

  const platform::gfx::TexturePtr& converted =
      converter_->ToNv12(frame.texture, platform::gfx::Bounding(unconverted_, frame.changed), *slot);
  unconverted_ = {};
  {
    std::lock_guard lock(mutex_);
    slots_[*slot].texture = converted;
    newest_ = *slot;
    have_first_frame_ = true;
    ++sequence_;
    slot_capture_time_ = frame.timestamp;
    slot_arrival_ = SteadyClock::now();
    frame_trace::Mark(frame_trace::Hop::kInSlot, frame.timestamp);
  }
  wake_.notify_one();
}

std::optional<std::size_t> CaptureSource::WritableSlot() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (i != newest_ && slots_[i].readers->load() == 0) return i;
  }
  return std::nullopt;
}

platform::gfx::TexturePtr CaptureSource::LendNewest() {
  const Slot& slot = slots_[newest_];
  slot.readers->fetch_add(1);
  // The loan keeps the texture (the encoder may outlive this source) and
  // counts as a reader until its last copy goes.
  const auto give_back = [texture = slot.texture, readers = slot.readers](platform::gfx::Texture2D*) {
    readers->fetch_sub(1);
  };
  return platform::gfx::TexturePtr(slot.texture.get(), give_back);
}

std::int64_t CaptureSource::FramePts(std::uint64_t frame_number) const {
  return static_cast<std::int64_t>(frame_number) * kTicksPerSecond / fps_;
}

std::int64_t CaptureSource::FrameCapturedIn(std::int64_t since_first_capture) const {
  // The nearest frame time, halves going to the later frame.
  const std::int64_t scaled = since_first_capture * fps_ + kTicksPerSecond / 2;
  return scaled >= 0 ? scaled / kTicksPerSecond : -((-scaled + kTicksPerSecond - 1) / kTicksPerSecond);
}

std::int64_t CaptureSource::IntervalHolding(SteadyClock::duration since_start) const {
  const std::int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count() / 100;
  return ticks * fps_ / kTicksPerSecond + 1;
}

void CaptureSource::EncodeLoop() {
  PreciseSleeper sleeper;
  SteadyTimePoint first_arrival;
  std::int64_t first_capture_time = 0;
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return have_first_frame_ || !running_.load(); });
    if (!have_first_frame_) return;
    first_arrival = slot_arrival_;
    first_capture_time = slot_capture_time_;
  }
  // Frame i (counted from the loop's first) stands for the pictures captured
  // within half an interval of its time, i intervals after the first
  // picture's capture, so that a picture goes out in the frame whose time
  // lies nearest its capture rather than late by its delay, against sound
  // stamped at its capture. The frame goes out as soon as such a picture
  // arrives; without one, once a picture captured at the end of its window
  // would have arrived, taking as long as the first did (at most half an
  // interval). The windows go by each picture's own capture time, not by the
  // first picture's delay: that one is often longer than the rest (the first
  // grab and conversion), and intervals placed by it would put every later
  // picture early by the difference. A capture time no grab could give (a
  // clock other than the steady one) counts as half an interval before the
  // first picture arrived.
  const std::int64_t arrival = Steady100ns(first_arrival);
  const std::int64_t delay = arrival - first_capture_time;
  const bool steady_capture = delay >= 0 && delay <= kLongestCaptureDelay100ns;
  const std::int64_t first_time = steady_capture ? first_capture_time : arrival - frame_interval_ / 2;
  const std::int64_t wait_after_window = std::min(arrival - first_time, frame_interval_ / 2);
  const SteadyTimePoint start(std::chrono::nanoseconds((first_time + frame_interval_ / 2 + wait_after_window) * 100));
  const auto since_first = [&](std::int64_t i) { return FramePts(static_cast<std::uint64_t>(i)); };
  const auto deadline = [&](std::int64_t i) { return start + std::chrono::nanoseconds(since_first(i) * 100); };
  const auto window_opens = [&](std::int64_t i) { return first_capture_time + since_first(i) - frame_interval_ / 2; };
  if (options_.time_zero != nullptr) options_.time_zero->store(first_time - FramePts(first_frame_number_));

  std::uint64_t n = first_frame_number_;
  std::uint64_t last_sequence = 0;
  for (std::int64_t i = 0; running_.load();) {
    std::uint64_t sequence = 0;
    std::int64_t capture_time = 0;
    platform::gfx::TexturePtr picture;
    {
      std::lock_guard lock(mutex_);
      sequence = sequence_;
      capture_time = slot_capture_time_;
      picture = LendNewest();
    }
    if (sequence == last_sequence) {
      ++repeated_;
    } else if (const std::int64_t own = FrameCapturedIn(capture_time - first_capture_time);
               steady_capture && own > i) {
      // A picture captured after this frame's window (the frame had none of
      // its own, and the slot keeps only the newest) goes out in its own
      // frame; the frames between are skipped.
      skipped_ += static_cast<std::uint64_t>(own - i);
      n += static_cast<std::uint64_t>(own - i);
      i = own;
    }
    last_sequence = sequence;
    frame_trace::Mark(frame_trace::Hop::kEncodeStarted, capture_time);

    EncodeSlot(std::move(picture), n);
    ++n;
    ++i;
    // A loop held up for more than about an interval (an overloaded machine,
    // a stopped process) goes on with the frame whose interval holds now:
    // the frames it missed are skipped, not sent back to back with times
    // long past, so the picture never falls behind the clock and the sound.
    const std::int64_t holding = IntervalHolding(SteadyClock::now() - start);
    if (holding > i + 1) {
      skipped_ += static_cast<std::uint64_t>(holding - i);
      n += static_cast<std::uint64_t>(holding - i);
      i = holding;
    }
    next_frame_number_.store(n);
    WaitForFrame(sleeper, deadline(i), last_sequence, window_opens(i));
  }
}

void CaptureSource::WaitForFrame(PreciseSleeper& sleeper, SteadyTimePoint due, std::uint64_t last_sequence,
                                 std::int64_t window_opens) {
  // A frame goes out as soon as a new picture captured in its window (or
  // later) arrives, rather than waiting for its deadline; without one it
  // goes out at the deadline with the picture it has, which is when evenness
  // counts: the timer wakes early, so the wait hands the last moments to the
  // sleeper. A picture captured before the window opened (one that arrived
  // after the last frame went out) does not count as new: sent at once, the
  // frame would stand for a time more than half an interval after the
  // picture was captured, and when pictures come faster than frames that
  // would be every frame.
  {
    std::unique_lock lock(mutex_);
    const bool fresh = wake_.wait_until(lock, due - kSleeperMargin, [&] {
      return (sequence_ != last_sequence && slot_capture_time_ >= window_opens) || !running_.load();
    });
    if (fresh) return;
  }
  sleeper.SleepUntil(due);
}

void CaptureSource::EncodeSlot(platform::gfx::TexturePtr picture, std::uint64_t frame_number) {
  output_.clear();
  try {
    encoder_->EncodeTexture(picture, FramePts(frame_number), output_);
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("Encode failed: {}", error.what());
    return;
  }
  for (encode::EncodedFrame& unit : output_) {
    ++encoded_;
    if (unit.keyframe && options_.on_keyframe) options_.on_keyframe();
    auto published = std::make_shared<const encode::EncodedFrame>(std::move(unit));
    frame_trace::Mark(frame_trace::Hop::kPublished, published.get());
    frames_->Publish(std::move(published));
  }
}

}  // namespace lomund::session
