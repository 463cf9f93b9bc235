/*
 * Starts child programs whose standard output is piped, and reads it on background threads. The
 * helper window prints its X window id and then "frame <value> <time>" lines, which CounterWindow
 * turns into draw times. A decoder prints raw grey strips of the picture's top rows, which
 * PictureReader decodes into counter values and matches against those draw times to give lag
 * samples. ShareAndWatch connects a signal server, a sharing side and a watching side, each with
 * its own registry and RTSP server. A CounterWindow must outlive every PictureReader and
 * ShareAndWatch built from it.
 */
#include "counter_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "lomund/daemon/stream_url.h"

// Passed to posix_spawnp so each child gets this process's environment.
extern char** environ;

namespace lomund::bench {
namespace {

using namespace std::chrono_literals;

// Waits until the viewer's service has its holding card: a watch made
// before the card is built has none.
void WaitForCard(session::Viewing& viewing, daemon::StreamRegistry& registry) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Uses a throwaway code: it starts a watch, checks whether the stream has parameter sets, and
    // tears every watch down again. It retries every 200 ms for up to 60 s.
    viewing.Ensure("CARDCHECK000");
    const auto stream = registry.Find("CARDCHECK000");
    const bool card = stream && !stream->GetParameterSets().empty();
    viewing.StopAll();
    if (card) return;
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("the holding card was not built");
}

}  // namespace

// A poll timeout and a poll error both give -1. A failed read gives 0, so callers treat it as the
// end of the stream.
ssize_t ReadSome(int fd, char* buffer, std::size_t size, int timeout_ms) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) <= 0) return -1;
  const ssize_t got = read(fd, buffer, size);
  return got < 0 ? 0 : got;
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 5 s and 250,000,000 ns gives 5,250,000,000.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

PipedProcess::PipedProcess(const std::vector<std::string>& argv, bool keep_input) {
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  // With O_CLOEXEC the child keeps only the descriptors dup2'd onto its standard streams.
  // Otherwise the child would hold the write end of its own stdin pipe and never see it close.
  if (pipe2(out, O_CLOEXEC) != 0 || (keep_input && pipe2(in, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep_input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The child gets SIGPIPE's default action even if this process ignores it, because ignored
  // signals stay ignored across exec. The child then ends when its reader closes the pipe.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int error = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops its copy of the write end so that reads see end of stream once the child
  // exits. It does the same with the read end of the input pipe.
  close(out[1]);
  output_ = out[0];
  if (keep_input) {
    close(in[0]);
    input_ = in[1];
  }
  // The constructor throws here, so the destructor will not run; the pipes are closed by hand
  // instead.
  if (error != 0) {
    close(output_);
    if (input_ >= 0) close(input_);
    throw std::runtime_error("could not start " + argv[0]);
  }
}

PipedProcess::~PipedProcess() {
  // Closing its output first: a program blocked writing to it ends then.
  close(output_);
  if (input_ >= 0) close(input_);
  // Sends SIGTERM and then polls up to 100 times at 50 ms, about 5 s in all. After that it sends
  // SIGKILL and blocks until the child is reaped.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::uint32_t ReadHelperWindow(const PipedProcess& helper) {
  std::string line;
  // Reads one byte at a time so nothing past the first line is taken from the pipe. The frame
  // lines that follow are left for CounterWindow::ReadLines. The whole read has a 20 s deadline.
  const auto deadline = MonotonicNs() + 20'000'000'000;
  char c = 0;
  while (MonotonicNs() < deadline) {
    const ssize_t got = ReadSome(helper.output(), &c, 1, 100);
    if (got == 0) break;
    if (got < 0) continue;
    if (c == '\n') break;
    line.push_back(c);
  }
  // The text after the 9-character prefix is parsed as hex; "window 0x1f" gives 31.
  if (line.rfind("window 0x", 0) != 0) throw std::runtime_error("the helper window printed: " + line);
  return static_cast<std::uint32_t>(std::stoul(line.substr(9), nullptr, 16));
}

namespace {

std::vector<std::string> CounterHelperArgs(const std::string& helper, int width, int height, double rate, bool noise) {
  std::vector<std::string> argv = {helper, "--title", "Counter", "--size",
                                   std::to_string(width) + "x" + std::to_string(height), "--counter",
                                   std::to_string(rate)};
  if (noise) argv.push_back("--noise");
  return argv;
}

}  // namespace

// drawn_ has kCounterMask + 1 slots, so every masked value indexes it. The window id is read
// before the reader thread starts because both read the same pipe.
CounterWindow::CounterWindow(const std::string& helper, int width, int height, double rate, bool noise)
    : width_(width),
      helper_(CounterHelperArgs(helper, width, height, rate, noise), true),
      drawn_(test::kCounterMask + 1, 0) {
  window_ = ReadHelperWindow(helper_);
  reader_ = std::thread([this] { ReadLines(); });
}

// The reader sees stop_ within one 100 ms poll. helper_ is destroyed after this body, which ends
// the helper.
CounterWindow::~CounterWindow() {
  stop_ = true;
  reader_.join();
}

void CounterWindow::ReadLines() {
  std::string pending;
  char buffer[4096];
  while (!stop_) {
    const ssize_t got = ReadSome(helper_.output(), buffer, sizeof buffer, 100);
    if (got == 0) return;
    if (got < 0) continue;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // Each complete line is parsed and lines in other formats are skipped. A partial last line
    // stays in pending until the rest arrives. Values that share the same low bits share a slot,
    // and the later drawing overwrites the earlier one.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      unsigned value = 0;
      long long at = 0;
      if (std::sscanf(pending.c_str() + start, "frame %u %lld", &value, &at) == 2) {
        std::lock_guard lock(mutex_);
        drawn_[value & test::kCounterMask] = at;
        draws_.push_back(at);
      }
    }
    pending.erase(0, start);
  }
}

std::optional<std::int64_t> CounterWindow::DrawnAt(std::uint32_t low_bits, std::int64_t before) const {
  std::lock_guard lock(mutex_);
  const std::int64_t at = drawn_[low_bits & test::kCounterMask];
  // A time after `before` means the slot was overwritten by a later value with the same low bits,
  // drawn after the picture was shown.
  if (at == 0 || at > before) return std::nullopt;
  return at;
}

std::optional<std::int64_t> CounterWindow::NearestDraw(std::int64_t at) const {
  std::lock_guard lock(mutex_);
  // lower_bound treats draws_, kept in arrival order, as sorted. With draws 100, 130 and 160 and
  // at = 140, it finds 160. Since 20 is not less than 10, 130 is returned; a tie also goes to the
  // earlier draw.
  const auto after = std::lower_bound(draws_.begin(), draws_.end(), at);
  if (after == draws_.end()) return draws_.empty() ? std::nullopt : std::optional(draws_.back());
  if (after == draws_.begin() || *after - at < at - *(after - 1)) return *after;
  return *(after - 1);
}

PictureReader::PictureReader(const std::vector<std::string>& argv, const CounterWindow& window)
    : window_(window), started_ns_(MonotonicNs()), decoder_(argv, false) {
  reader_ = std::thread([this] { ReadPictures(); });
}

PictureReader::~PictureReader() {
  stop_ = true;
  reader_.join();
}

void PictureReader::ReadPictures() {
  const int width = window_.width();
  // One byte per pixel, with a row stride equal to the width. A picture counts as complete only
  // when exactly this many bytes have arrived, and it is stamped when its last byte arrives.
  // pictures_ counts every picture; reads_ holds only those whose counter could be read.
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * static_cast<std::size_t>(test::CounterHeight(width)));
  std::size_t filled = 0;
  while (!stop_) {
    const ssize_t got =
        ReadSome(decoder_.output(), reinterpret_cast<char*>(picture.data()) + filled, picture.size() - filled, 100);
    if (got == 0) return;
    if (got < 0) continue;
    filled += static_cast<std::size_t>(got);
    if (filled < picture.size()) continue;
    filled = 0;
    const std::int64_t shown = MonotonicNs();
    ++pictures_;
    if (const auto counter = test::ReadCounter(picture.data(), width, static_cast<std::size_t>(width))) {
      std::lock_guard lock(mutex_);
      reads_.push_back({shown, *counter});
    }
  }
}

std::vector<Sample> PictureReader::Samples() const {
  std::vector<Read> reads;
  {
    std::lock_guard lock(mutex_);
    reads = reads_;
  }
  std::vector<Sample> samples;
  for (const Read& read : reads) {
    if (const auto drawn = window_.DrawnAt(read.counter, read.shown_ns)) {
      // The nanosecond difference becomes milliseconds; 45,000,000 ns gives 45.0.
      samples.push_back({read.shown_ns, static_cast<double>(read.shown_ns - *drawn) / 1e6});
    }
  }
  return samples;
}

namespace {

std::vector<std::string> FfmpegDecoderOf(std::vector<std::string> input, int width) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-threads", "1",
                                   "-fflags", "nobuffer", "-flags", "low_delay"};
  // The input options go between the general flags and the output options. The crop keeps the
  // top-left strip, and gray matches the one byte per pixel that PictureReader expects.
  // passthrough keeps every decoded picture, and flush_packets sends each picture to the pipe as
  // it is written.
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-an", "-vf",
                           "crop=" + std::to_string(width) + ":" + std::to_string(test::CounterHeight(width)) +
                               ":0:0,format=gray",
                           "-fps_mode", "passthrough", "-f", "rawvideo", "-flush_packets", "1", "pipe:1"});
  return argv;
}

}  // namespace

std::vector<std::string> FfmpegDecoder(const std::string& url, int width) {
  return FfmpegDecoderOf({"-rtsp_transport", "tcp", "-i", url}, width);
}

std::vector<std::string> FfmpegSdpDecoder(const std::string& sdp_path, int width) {
  return FfmpegDecoderOf({"-protocol_whitelist", "file,udp,rtp", "-i", sdp_path}, width);
}

std::vector<std::string> GstreamerDecoder(const std::string& url, int width, int height, int latency_ms, bool paced) {
  const std::string sync = paced ? "sync=true" : "sync=false";
  // videocrop removes `bottom` rows, keeping the counter rows; with a height of 720 and a counter
  // height of 40 it would be bottom=680. The audio track is decoded into a fakesink with the same
  // sync setting.
  return {"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "latency=" + std::to_string(latency_ms), "name=src",
          "src.", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "max-threads=1", "!", "videocrop",
          "bottom=" + std::to_string(height - test::CounterHeight(width)), "!", "videoconvert", "!",
          "video/x-raw,format=GRAY8", "!", "fdsink", "fd=1", sync, "src.", "!", "rtpmp4gdepay", "!", "aacparse",
          "!", "avdec_aac", "!", "fakesink", sync};
}

std::vector<std::string> GstreamerUdpDecoder(int port, int width, int height) {
  return {"gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(port),
          "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96", "!", "rtph264depay",
          "!", "h264parse", "!", "avdec_h264", "max-threads=1", "!", "videocrop",
          "bottom=" + std::to_string(height - test::CounterHeight(width)), "!", "videoconvert", "!",
          "video/x-raw,format=GRAY8", "!", "fdsink", "fd=1", "sync=false"};
}

ShareAndWatch::Side::Side()
    : server([this](const std::string& path) { return registry.Find(daemon::StreamKeyFromUrl(path)); }) {
  server.Start(0);
}

ShareAndWatch::Side::~Side() { server.Stop(); }

std::string ShareAndWatch::Side::Url(const std::string& scheme, const std::string& token) const {
  return scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/s/" + token;
}

namespace {

signal_server::ServerOptions SignalOptions(const std::string& page_dir) {
  signal_server::ServerOptions options;
  options.pageDir = page_dir;
  return options;
}

}  // namespace

ShareAndWatch::ShareAndWatch(const CounterWindow& window, std::uint32_t width, std::uint32_t height,
                             const std::string& page_dir)
    : ShareAndWatch(window.window(), width, height, page_dir) {}

ShareAndWatch::ShareAndWatch(std::uint32_t window, std::uint32_t width, std::uint32_t height,
                             const std::string& page_dir)
    : signal_(SignalOptions(page_dir)) {
  session::SharingConfig sharing;
  sharing.width = width;
  sharing.height = height;
  sharing.signalUrl = signal_.SignalUrl();
  sharing.lifetimeMinutes = 0;
  sharing_ = std::make_unique<session::Sharing>(&sharing_side_.registry, sharing);
  session::ShareTarget target;
  target.target.window = capture::WindowHandle(window);
  target.label = "Counter";
  target.whole_device_audio = true;
  sharing_->Start(target);
  token_ = sharing_->Token();
  // The sharer must reach the signal server as host before any viewer is made. WaitForCard runs
  // before Ensure(token_) because a watch made before the card is built has none.
  if (!signal_.WaitForConnection(signal_server::Role::host, 20s)) throw std::runtime_error("the share did not host");

  session::ViewingConfig viewing;
  viewing.signalUrl = signal_.SignalUrl();
  viewing_ = std::make_unique<session::Viewing>(&watching_side_.registry, viewing);
  WaitForCard(*viewing_, watching_side_.registry);
  viewing_->Ensure(token_);
}

ShareAndWatch::~ShareAndWatch() {
  // The watch ends before the share. The members are then destroyed in reverse order: viewing_,
  // watching_side_, sharing_, sharing_side_, signal_.
  viewing_->StopAll();
  sharing_->Stop();
}

void ShareAndWatch::RestartWatch() {
  viewing_->StopAll();
  viewing_->Ensure(token_);
}

std::string ShareAndWatch::ShareUrl(const std::string& scheme) const { return sharing_side_.Url(scheme, token_); }

std::string ShareAndWatch::WatchUrl(const std::string& scheme) const { return watching_side_.Url(scheme, token_); }

bool WaitForSamples(const PictureReader& reader, std::size_t count, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each poll copies and matches every read so far.
    if (reader.Samples().size() >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds fraction × (n − 1) to the nearest index, so fraction must lie in [0, 1]. With 5 values
  // and 0.5 the index is 2; with 101 values and 0.99 it is 99.
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace lomund::bench
