#pragma once
// A sink with a long latency for the loopback tests: PulseAudio's pipe sink,
// whose pipe the test empties at the pace of real time. The sink keeps the
// pipe full, so it renders (and hands its monitor) what it plays as far
// ahead as the pipe holds: 64 KiB, about 341 ms of 16-bit stereo at 48000 Hz,
// where the test run's null sink renders only about 10 ms ahead.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "lomund/test/temp_dir.h"

namespace lomund::capture {

class SlowSink {
 public:
  explicit SlowSink(std::string name) : name_(std::move(name)) {
    const std::string fifo = (dir_ / "sink.fifo").string();
    module_ = Output("pactl load-module module-pipe-sink sink_name=" + name_ + " file=" + fifo +
                     " format=s16le rate=48000 channels=2");
    if (module_.empty()) throw std::runtime_error("the pipe sink would not load");
    fifo_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fifo_ < 0) throw std::runtime_error("the pipe sink's pipe would not open");
    player_ = std::thread([this] { Play(); });
  }
  ~SlowSink() {
    stop_ = true;
    player_.join();
    std::system(("pactl unload-module " + module_).c_str());
    close(fifo_);
  }
  SlowSink(const SlowSink&) = delete;
  SlowSink& operator=(const SlowSink&) = delete;

  const std::string& name() const { return name_; }

  // The first line a shell command prints, without its line end.
  static std::string Output(const std::string& command) {
    std::string line;
    if (FILE* out = popen(command.c_str(), "r")) {
      char buffer[256];
      if (std::fgets(buffer, sizeof buffer, out) != nullptr) line = buffer;
      pclose(out);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
  }

 private:
  // Takes from the pipe what a sound card would have played by now.
  void Play() {
    constexpr std::int64_t kBytesPerSecond = 48000 * 2 * 2;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t taken = 0;
    char buffer[16384];
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      std::int64_t due = elapsed.count() * kBytesPerSecond / 1'000'000 - taken;
      while (due > 0) {
        const ssize_t got = read(fifo_, buffer, static_cast<std::size_t>(std::min<std::int64_t>(due, sizeof buffer)));
        if (got <= 0) break;
        taken += got;
        due -= got;
      }
      // A sink that fell behind does not make the pipe play faster later.
      if (due > 0) taken += due;
    }
  }

  test::TempDir dir_;
  std::string name_;
  std::string module_;
  int fifo_ = -1;
  std::atomic<bool> stop_{false};
  std::thread player_;
};

}  // namespace lomund::capture
