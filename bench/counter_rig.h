#pragma once
// What the viewing latency benchmarks share: the helper window drawing a
// frame counter, a decoder program whose pictures are read back against the
// time each value was drawn, and a share of that window watched through the
// local signal server and WebRTC, each side with its own RTSP server.
// Times are CLOCK_MONOTONIC nanoseconds, the clock the helper prints.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/session/sharing.h"
#include "lomund/session/viewing.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/counter_pattern.h"

namespace lomund::bench {

std::int64_t MonotonicNs();

// Reads what is there within `timeout_ms` into `buffer`; 0 at the end of
// the stream, -1 when nothing came.
ssize_t ReadSome(int fd, char* buffer, std::size_t size, int timeout_ms);

// A child program with its standard output on a pipe; ended (by its id) and
// reaped when destroyed.
class PipedProcess {
 public:
  // `keep_input`: standard input is a pipe held open until destruction
  // (the helper window ends when it closes); otherwise /dev/null.
  PipedProcess(const std::vector<std::string>& argv, bool keep_input);
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;
  ~PipedProcess();

  int output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The X window id of a helper window, from the first line it prints.
std::uint32_t ReadHelperWindow(const PipedProcess& helper);

// The helper window showing the counter `rate` times a second; with `noise`,
// noise below it that moves with each value (the helper's --noise).
class CounterWindow {
 public:
  CounterWindow(const std::string& helper, int width, int height, double rate, bool noise = false);
  ~CounterWindow();

  std::uint32_t window() const { return window_; }
  int width() const { return width_; }
  // When the value with these low bits was last drawn; nothing when unknown
  // or only drawn after `before` (the value wrapped).
  std::optional<std::int64_t> DrawnAt(std::uint32_t low_bits, std::int64_t before) const;
  // The drawing nearest to `at`, before or after it; nothing when none. The
  // helper says when the X server has drawn, which is after the server
  // reported the damage.
  std::optional<std::int64_t> NearestDraw(std::int64_t at) const;

 private:
  void ReadLines();

  int width_;
  PipedProcess helper_;
  std::uint32_t window_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::int64_t> drawn_;  // by low bits; 0: not drawn
  std::vector<std::int64_t> draws_;  // every drawing, in order
  std::thread reader_;
};

// One decoded picture whose counter could be read.
struct Sample {
  std::int64_t shown_ns = 0;  // when the picture reached us
  double lag_ms = 0;          // shown minus when its counter value was drawn
};

// A decoder program writing the top CounterHeight(width) rows of each
// picture as 8-bit luma to its standard output, read as it comes.
class PictureReader {
 public:
  PictureReader(const std::vector<std::string>& argv, const CounterWindow& window);
  ~PictureReader();

  std::int64_t started_ns() const { return started_ns_; }
  std::uint64_t pictures() const { return pictures_.load(); }
  // The pictures so far whose counter read back, in order.
  std::vector<Sample> Samples() const;

 private:
  struct Read {
    std::int64_t shown_ns;
    std::uint32_t counter;
  };
  void ReadPictures();

  const CounterWindow& window_;
  std::int64_t started_ns_;
  PipedProcess decoder_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pictures_{0};
  mutable std::mutex mutex_;
  std::vector<Read> reads_;
  std::thread reader_;
};

// ffmpeg decoding as fast as pictures come, over interleaved TCP, with one
// decoding thread and its low-delay flags.
std::vector<std::string> FfmpegDecoder(const std::string& url, int width);
// The same decoding an RTP stream described by an SDP file.
std::vector<std::string> FfmpegSdpDecoder(const std::string& sdp_path, int width);
// GStreamer as a player: rtspsrc with the given jitter buffer, both tracks
// decoded, the pictures written by a sink that paces them by their
// timestamps (`paced`) or passes them on as they come.
std::vector<std::string> GstreamerDecoder(const std::string& url, int width, int height, int latency_ms, bool paced);
// GStreamer passing on as they come the pictures of H.264 over RTP (payload
// type 96) arriving at a local UDP port.
std::vector<std::string> GstreamerUdpDecoder(int port, int width, int height);

// A share of the counter window (or another; its size, 30 frames/s, every viewer let in
// at once) and a watch of it: signal server, the sharer's registry and RTSP
// server, the viewer's registry, RTSP server and viewing service.
class ShareAndWatch {
 public:
  // The signal server also serves `page_dir` over HTTP when given.
  ShareAndWatch(const CounterWindow& window, std::uint32_t width, std::uint32_t height,
                const std::string& page_dir = {});
  // A share of any X window.
  ShareAndWatch(std::uint32_t window, std::uint32_t width, std::uint32_t height,
                const std::string& page_dir = {});
  ~ShareAndWatch();

  // "rtsp://127.0.0.1:{port}/s/{code}" (or another scheme) on either side.
  std::string ShareUrl(const std::string& scheme = "rtsp") const;
  std::string WatchUrl(const std::string& scheme = "rtsp") const;
  const std::string& token() const { return token_; }

  // Ends the watch and starts a new one, with a new link to the sharer.
  void RestartWatch();

  session::Sharing& sharing() { return *sharing_; }
  const signal_server::Server& signal() const { return signal_; }

 private:
  struct Side {
    Side();
    ~Side();
    std::string Url(const std::string& scheme, const std::string& token) const;
    daemon::StreamRegistry registry;
    daemon::RtspServer server;
  };

  signal_server::Server signal_;
  Side sharing_side_;
  std::unique_ptr<session::Sharing> sharing_;
  Side watching_side_;
  std::unique_ptr<session::Viewing> viewing_;
  std::string token_;
};

// Waits until a reader has read `count` counters or `seconds` have passed.
bool WaitForSamples(const PictureReader& reader, std::size_t count, int seconds);

// The value at `fraction` (0.5: median) of the sorted values; 0 when empty.
double Percentile(std::vector<double> values, double fraction);

}  // namespace lomund::bench
