#pragma once
// The holding clip: the holding card rendered for one animation cycle and
// encoded once per program run into a looping H.264 clip led by its SPS and
// PPS, plus one AAC access unit of silence. Built on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lomund/encode/encoded_media.h"
#include "lomund/session/holding_card.h"

namespace lomund::session {

struct HoldingClipConfig {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  std::uint32_t videoKbps = 1000;
  std::string text = "Waiting to be let in";  // UTF-8
  std::string bottomLine = HoldingCard::kWaitingBottomLine;  // UTF-8
  std::uint32_t sampleRate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t audioKbps = 128;
  std::uint32_t seconds = 4;  // one animation cycle, the length of the clip
};

class HoldingClip {
 public:
  // Starts the build thread. Throws std::system_error when it cannot start.
  explicit HoldingClip(HoldingClipConfig config);
  // Waits for a build in progress.
  ~HoldingClip();
  HoldingClip(const HoldingClip&) = delete;
  HoldingClip& operator=(const HoldingClip&) = delete;

  // True once the build has ended, with or without a clip; waits at most
  // `milliseconds` for that.
  bool WaitReady(std::uint64_t milliseconds);
  bool IsReady() const noexcept { return ready_.load(); }

  // Copies of the results; empty until built, and for a build that failed.
  std::vector<std::uint8_t> ParameterSets() const;
  std::vector<encode::EncodedFrame> Frames() const;
  std::vector<std::uint8_t> Silence() const;
  const HoldingClipConfig& config() const noexcept { return config_; }

 private:
  void Build();
  void BuildVideo();
  void BuildAudio();
  void MarkReady();

  const HoldingClipConfig config_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> parameter_sets_;
  std::vector<encode::EncodedFrame> frames_;
  std::vector<std::uint8_t> silence_;
  std::atomic<bool> ready_{false};
  std::condition_variable ready_condition_;
  std::thread build_thread_;
};

}  // namespace lomund::session
