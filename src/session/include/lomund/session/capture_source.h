#pragma once
// A share's video pipeline: the capturer's frames are converted to NV12 at
// the share's size, each into a slot that is neither the newest nor still
// read by the encoder, which then becomes the newest; an encode thread
// encodes the newest slot in place at the share's frame rate and publishes
// each access unit. Neither thread waits for the other's conversion or
// encode.
// Frame n carries pts n x 10^7 / fps; after the first picture the encode
// thread stores the share's time 0, from which the sound is stamped, placed
// so that the first frame's time is that picture's capture time. Each frame
// stands for the pictures captured within half an interval of its time: it
// is encoded as soon as one of them arrives, else a little after its window
// with the newest picture, so that a picture goes out in the frame
// nearest its capture. A picture captured after the window of the frame that
// is due goes out in its own frame, and a loop held up for longer than about
// an interval skips the frame numbers it missed: the timeline keeps pace with
// the clock, with gaps.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lomund/capture/capturer.h"
#include "lomund/clock.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/encode/h264_encoder.h"
#include "lomund/encode/video_processor.h"
#include "lomund/platform/gfx/device.h"

namespace lomund::session {

struct CaptureSourceOptions {
  // Called on the encode thread after a keyframe comes out of the encoder,
  // before it is published.
  std::function<void()> on_keyframe{};
  // The share's time-0 cell (steady clock, 100 ns; 0 while unknown), placed
  // so that the first frame's time is its picture's capture time. Null:
  // nothing is stored.
  std::atomic<std::int64_t>* time_zero = nullptr;
};

class CaptureSource {
 public:
  // Throws lomund::Error for a frame rate of 0. The converter's output size
  // is the share's size; its outputs are the slots.
  CaptureSource(platform::gfx::DevicePtr device, std::unique_ptr<capture::ICapturer> capturer,
                std::shared_ptr<encode::H264Encoder> encoder, std::unique_ptr<encode::VideoProcessor> converter,
                daemon::FrameBus& frames, std::uint32_t target_fps, CaptureSourceOptions options = {});
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;
  ~CaptureSource();

  // Starts the encode thread, whose first frame is numbered
  // `first_frame_number`, then the capturer; does nothing while running.
  void Start(std::uint64_t first_frame_number = 0);
  // Stops the capturer, ends the encode thread and logs the counters; does
  // nothing when not running.
  void Stop();
  // False once the captured window or monitor has gone.
  bool IsAlive() const;
  // The number of the frame the encode thread encodes next.
  std::uint64_t next_frame_number() const { return next_frame_number_.load(); }

 private:
  void OnFrame(const capture::CapturedFrame& frame);
  void EncodeLoop();
  // Returns when the next frame may be encoded: once the newest slot holds
  // a picture newer than `last_sequence` captured at `window_opens` or later
  // (the capture clock), at `due` at the latest.
  void WaitForFrame(PreciseSleeper& sleeper, SteadyTimePoint due, std::uint64_t last_sequence,
                    std::int64_t window_opens);
  std::int64_t FramePts(std::uint64_t frame_number) const;
  // The index, counted from the encode loop's first frame, of the frame
  // whose time lies nearest a picture captured `since_first_capture` (100 ns)
  // after the first picture.
  std::int64_t FrameCapturedIn(std::int64_t since_first_capture) const;
  // The index, counted from the encode loop's start, of the frame whose
  // interval holds the moment `since_start` after it; frame i's interval
  // ends i intervals after the start.
  std::int64_t IntervalHolding(SteadyClock::duration since_start) const;
  // The slot the next picture may be converted into, none when the encoder
  // reads every slot but the newest. Takes mutex_.
  std::optional<std::size_t> WritableSlot();
  // Under mutex_: a reference to the newest slot's texture that counts as
  // reading it until its last copy is dropped.
  platform::gfx::TexturePtr LendNewest();
  void EncodeSlot(platform::gfx::TexturePtr picture, std::uint64_t frame_number);

  platform::gfx::DevicePtr device_;
  std::unique_ptr<capture::ICapturer> capturer_;
  std::shared_ptr<encode::H264Encoder> encoder_;
  std::unique_ptr<encode::VideoProcessor> converter_;
  daemon::FrameBus* frames_;
  const CaptureSourceOptions options_;
  std::uint64_t first_frame_number_ = 0;  // set by Start before the encode thread
  std::vector<encode::EncodedFrame> output_;  // the encode thread's own

  // One of the converter's outputs.
  struct Slot {
    platform::gfx::TexturePtr texture;  // null until first written
    // How many references to the texture the encoder holds; shared with
    // them, as they may outlive this source.
    std::shared_ptr<std::atomic<int>> readers = std::make_shared<std::atomic<int>>(0);
  };

  // Guards slots_' textures, newest_, have_first_frame_, sequence_,
  // slot_capture_time_ and slot_arrival_. A slot's content is written by
  // the capture thread only while it is neither the newest nor read.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<Slot, encode::VideoProcessor::kOutputs> slots_;  // slot i is the converter's output i
  std::size_t newest_ = 0;
  bool have_first_frame_ = false;
  std::uint64_t sequence_ = 0;
  std::int64_t slot_capture_time_ = 0;  // the capture time of the newest picture
  SteadyTimePoint slot_arrival_;        // when that picture was put in its slot

  // The capture thread's own, 100 ns on the capture clock.
  std::int64_t first_capture_time_ = 0;
  std::int64_t next_due_time_ = 0;  // relative to first_capture_time_
  // What changed in the pictures dropped since the last one converted.
  platform::gfx::Rect unconverted_{};

  std::int64_t frame_interval_;
  std::uint32_t fps_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> next_frame_number_{0};
  std::atomic<std::uint64_t> captured_{0};
  std::atomic<std::uint64_t> encoded_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> repeated_{0};
  // Frame numbers passed over: by a loop that was held up, or for a picture
  // captured after the window of the frame that was due.
  std::atomic<std::uint64_t> skipped_{0};
  std::thread encode_thread_;
};

}  // namespace lomund::session
