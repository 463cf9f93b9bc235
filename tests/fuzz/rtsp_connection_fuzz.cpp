// One player connection of the RTSP server fed a byte stream: requests,
// interleaved '$' frames and bodies, cut into receives at fuzzed places. The
// session runs on one end of a socket pair that keeps each write one
// receive. Everything the server answers is well formed: responses of a
// status line and "Name: value" lines free of control characters, with the
// body Content-Length announces, and interleaved frames. Each request gets
// one response carrying its CSeq, and nothing after TEARDOWN is answered.
//
// Input: one byte of what the connection finds published, then records of a
// length (two bytes, big endian) and that many bytes, each one receive.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "lomund/daemon/media_stream.h"
#include "lomund/log.h"
#include "rtsp_session.h"

namespace {

using namespace lomund::daemon;

constexpr std::size_t kMaxReceives = 64;
constexpr std::size_t kReceiveBytes = 8192;  // the session's receive buffer

// Baseline-profile SPS and PPS of a 64x48 picture, start codes included.
constexpr std::uint8_t kParameterSets[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x0a, 0xda, 0x0f, 0x3f, 0x2f,
                                           0x01, 0x10, 0, 0, 3, 0, 0x10, 0, 0, 3, 0x03, 0xc8,
                                           0xf1, 0x22, 0xa8, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};

// What the connection finds under every path, by the options byte.
std::shared_ptr<MediaStream> MakeStream(std::uint8_t options) {
  if ((options & 0x3) == 0) return nullptr;
  auto stream = std::make_shared<MediaStream>("fuzz", 30, 2000);
  if ((options & 0x3) != 2) stream->SetParameterSets(kParameterSets);
  if ((options & 0x3) == 3) {
    stream->SetAudioConfig({.sample_rate = 48000, .channels = 2, .kbps = 128, .audio_specific_config = {0x11, 0x90}});
  }
  if (options & 0x4) stream->Close();
  return stream;
}

bool IsHeaderLine(std::string_view line) {
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Checks the server's bytes: responses and interleaved frames, nothing else.
// Returns the CSeq of each response in turn.
std::vector<int> CheckAnswers(std::string_view bytes) {
  std::vector<int> cseqs;
  while (!bytes.empty()) {
    if (bytes[0] == '$') {
      LOMUND_FUZZ_CHECK(bytes.size() >= 4);
      const std::size_t length = static_cast<unsigned char>(bytes[2]) << 8 | static_cast<unsigned char>(bytes[3]);
      LOMUND_FUZZ_CHECK(bytes.size() >= 4 + length);
      bytes.remove_prefix(4 + length);
      continue;
    }
    LOMUND_FUZZ_CHECK(bytes.starts_with("RTSP/1.0 "));
    const auto end = bytes.find("\r\n\r\n");
    LOMUND_FUZZ_CHECK(end != std::string_view::npos);
    std::string_view head = bytes.substr(0, end + 2);
    bytes.remove_prefix(end + 4);
    head.remove_prefix(head.find("\r\n") + 2);
    std::size_t body = 0;
    int cseq = -1;
    while (!head.empty()) {
      const auto line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      LOMUND_FUZZ_CHECK(IsHeaderLine(line));
      if (line.starts_with("Content-Length: ")) body = std::stoul(std::string(line.substr(16)));
      if (line.starts_with("CSeq: ")) cseq = std::stoi(std::string(line.substr(6)));
      head.remove_prefix(line_end + 2);
    }
    LOMUND_FUZZ_CHECK(bytes.size() >= body);
    bytes.remove_prefix(body);
    cseqs.push_back(cseq);
  }
  return cseqs;
}

// Every request gets one response with its CSeq, up to the first TEARDOWN,
// and nothing after it.
void CheckOneAnswerEach(const std::vector<RtspRequest>& requests, const std::vector<int>& cseqs) {
  std::size_t answered = 0;
  while (answered < requests.size()) {
    const RtspRequest& request = requests[answered++];
    if (request.valid && request.method == "TEARDOWN") break;
  }
  LOMUND_FUZZ_CHECK(cseqs.size() == answered);
  for (std::size_t i = 0; i < answered; ++i) {
    if (requests[i].valid) LOMUND_FUZZ_CHECK(cseqs[i] == requests[i].cseq);
  }
}

// Reads everything the server writes, on a thread of its own that lives as
// long as the process: a thread per input would cost more than the input.
class AnswerReader {
 public:
  AnswerReader() : thread_([this] { Run(); }) { thread_.detach(); }

  void Start(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    answers_.clear();
    done_ = false;
    changed_.notify_all();
  }

  // Waits for the end of the server's bytes.
  std::string Finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return std::move(answers_);
  }

 private:
  void Run() {
    std::vector<char> buffer(65536);
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return fd_ >= 0; });
        fd = fd_;
      }
      std::string answers;
      for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) answers.append(buffer.data(), got);
      std::lock_guard lock(mutex_);
      answers_ = std::move(answers);
      fd_ = -1;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  bool done_ = false;
  std::string answers_;
  std::thread thread_;
};

// Writes the receives, each one message; stops early when the pair is full.
// Returns the requests the receives sent hold.
std::vector<RtspRequest> SendReceives(int player, const std::uint8_t* data, std::size_t size) {
  RtspRequestReader reader(1);
  std::vector<RtspRequest> requests;
  std::size_t at = 0;
  for (std::size_t count = 0; count < kMaxReceives && size - at >= 2; ++count) {
    const std::size_t length = std::min<std::size_t>({static_cast<std::size_t>(data[at]) << 8 | data[at + 1],
                                                      size - at - 2, kReceiveBytes});
    at += 2;
    if (length == 0) continue;  // an empty message would read as the end
    if (::send(player, data + at, length, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(length)) break;
    reader.Append(std::string_view(reinterpret_cast<const char*>(data + at), length), requests);
    at += length;
  }
  ::shutdown(player, SHUT_WR);
  return requests;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lomund::SetLogLevel(lomund::LogLevel::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::shared_ptr<MediaStream> stream = MakeStream(data[0]);
  int pair[2];
  LOMUND_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
  const int server = pair[0];
  const int player = pair[1];
  const std::vector<RtspRequest> requests = SendReceives(player, data + 1, size - 1);

  static AnswerReader& reader = *new AnswerReader;  // runs until the process ends
  reader.Start(player);
  {
    const RtspServer::Lookup lookup = [&stream](const std::string&) { return stream; };
    const RtspServer::TimestampBase random_base;
    const std::atomic<bool> running{true};
    StreamDeliveries deliveries;
    RtspSession session({.socket = server,
                         .client = 1,
                         .lookup = lookup,
                         .timestamp_base = random_base,
                         .running = running,
                         .port = 8554,
                         .deliveries = deliveries});
    session.Serve();
  }
  ::shutdown(server, SHUT_RDWR);
  const std::string answers = reader.Finish();
  ::close(server);
  ::close(player);
  CheckOneAnswerEach(requests, CheckAnswers(answers));
  return 0;
}
