#pragma once
// Publishes fixture files into a MediaStream at real-time pace, looping them,
// the way a share's encoder and audio source would.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "lomund/daemon/media_stream.h"
#include "lomund/test/rtsp_fixtures.h"

namespace lomund::test {

struct FixturePublisherOptions {
  std::filesystem::path video;
  std::optional<std::filesystem::path> audio;  // none: a stream without sound
  std::uint32_t fps = 30;
  std::uint32_t video_kbps = 2000;
  std::uint64_t prime_ms = 500;  // 0: no priming
};

class FixturePublisher {
 public:
  explicit FixturePublisher(FixturePublisherOptions options);
  FixturePublisher(const FixturePublisher&) = delete;
  FixturePublisher& operator=(const FixturePublisher&) = delete;
  ~FixturePublisher();

  // The stream, with parameter sets and audio configuration already set.
  const std::shared_ptr<daemon::MediaStream>& stream() const { return stream_; }
  // Starts publishing: video frame n has pts n x 10^7 / fps, audio unit k
  // k x 1024 x 10^7 / 48000, each published when its time has come.
  void Start();
  void Stop();
  // Frames published so far.
  std::uint64_t frames_published() const { return frames_published_; }
  // pts of the given frame and audio unit numbers.
  std::int64_t VideoPts(std::uint64_t frame) const;
  static std::int64_t AudioPts(std::uint64_t unit);

 private:
  void Run();

  FixturePublisherOptions options_;
  VideoClip clip_;
  std::vector<std::vector<std::uint8_t>> audio_units_;
  std::shared_ptr<daemon::MediaStream> stream_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> frames_published_{0};
  std::thread thread_;
};

}  // namespace lomund::test
