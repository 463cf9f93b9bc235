/*
 * A minimal RTSP client that sends hand-written requests over a loopback TCP connection. It parses
 * responses and interleaved '$' frames from one shared receive buffer, and Fill is the only place
 * bytes enter that buffer. ReadResponse skips and counts any frames ahead of a response. ReadFrame
 * throws unless the buffer starts with a frame, so a test must read in the order the server
 * writes. ParseRtcp separately pulls sender report fields and a BYE flag out of a compound RTCP
 * packet.
 */
#include "lomund/test/raw_rtsp_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "lomund/big_endian.h"

namespace lomund::test {
namespace {

// Strips spaces and tabs at both ends; all-blank text gives an empty string.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

// In "RTSP/1.0 200 OK" the code sits at positions 9 to 11. Lines shorter than 12 characters give
// 0.
int RtspResponse::status() const {
  return status_line.size() >= 12 ? std::stoi(status_line.substr(9, 3)) : 0;
}

// Returns -1 when the response has no CSeq header.
int RtspResponse::cseq() const {
  const auto value = header("cseq");
  return value.empty() ? -1 : std::stoi(value);
}

// Names are stored lower-cased, so the lookup name must be lower case. A missing header gives an
// empty string.
std::string RtspResponse::header(const std::string& lower_case_name) const {
  const auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

RtcpInfo ParseRtcp(const std::vector<std::uint8_t>& compound) {
  RtcpInfo info;
  std::size_t at = 0;
  while (at + 4 <= compound.size()) {
    const std::uint8_t type = compound[at + 1];
    // The RTCP length field counts 32-bit words minus one. A field of 6 gives 6*4+4 = 28 bytes,
    // the size of a sender report with no report blocks.
    const std::size_t length = (static_cast<std::size_t>(compound[at + 2]) << 8 | compound[at + 3]) * 4 + 4;
    // A truncated packet ends the walk, and what was parsed so far is returned.
    if (at + length > compound.size()) {
      break;
    }
    // Type 200 is a sender report and 203 a BYE. A later sender report in the same compound packet
    // replaces an earlier one.
    if (type == 200 && length >= 28) {
      const auto word = [&](std::size_t offset) { return ReadBigEndian32({&compound[at + offset], 4}); };
      // Reads the SSRC, the 64-bit NTP time from two words, the RTP time and the packet and octet
      // counts, at offsets 4 to 24.
      info.report = SenderReportInfo{word(4), std::uint64_t{word(8)} << 32 | word(12), word(16), word(20), word(24)};
    } else if (type == 203) {
      info.bye = true;
    }
    at += length;
  }
  return info;
}

RawRtspClient::RawRtspClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed here before throwing, because the destructor does not run for a failed
  // constructor.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("could not connect to the RTSP server");
  }
}

RawRtspClient::~RawRtspClient() {
  ::close(fd_);
}

void RawRtspClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends are
    // continued until all bytes are out.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send to the RTSP server failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Performs at most one read, waiting until deadline. It returns false on timeout, poll error, end
// of stream or recv error, and callers treat false as no more data.
bool RawRtspClient::Fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) {
    return false;
  }
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<RtspResponse> RawRtspClient::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A frame is '$', a channel byte and a 16-bit big-endian length. For example, length bytes
    // 0x01 0x2c give 300, so 304 bytes are removed. A partial frame waits for more data.
    while (!buffer_.empty() && buffer_[0] == '$') {
      if (buffer_.size() < 4) break;
      const std::size_t length = static_cast<unsigned char>(buffer_[2]) << 8 | static_cast<unsigned char>(buffer_[3]);
      if (buffer_.size() < 4 + length) break;
      buffer_.erase(0, 4 + length);
      ++skipped_frames_;
    }
    const auto end = buffer_.find("\r\n\r\n");
    // Parsing starts only if the buffer begins with a response and already holds its whole header
    // block.
    if (!buffer_.empty() && buffer_[0] != '$' && end != std::string::npos) {
      RtspResponse response;
      std::size_t line_start = 0;
      std::size_t line_end = buffer_.find("\r\n");
      response.status_line = buffer_.substr(0, line_end);
      while (line_end < end) {
        line_start = line_end + 2;
        line_end = buffer_.find("\r\n", line_start);
        const auto line = buffer_.substr(line_start, line_end - line_start);
        const auto colon = line.find(':');
        // Lines without a colon are ignored, and a repeated header keeps its last value.
        if (colon == std::string::npos) continue;
        std::string name = Trimmed(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        response.headers[name] = Trimmed(line.substr(colon + 1));
      }
      const auto length_text = response.header("content-length");
      const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
      // If the body is not all there yet, nothing is consumed, and the next pass reparses after
      // Fill.
      if (buffer_.size() >= end + 4 + length) {
        response.body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return response;
      }
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<RtspResponse> RawRtspClient::Request(const std::string& method, const std::string& uri, int cseq,
                                                   const std::string& headers) {
  // Each header in headers must end with CRLF; only the blank line ending the request is added
  // here.
  Send(method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n");
  return ReadResponse();
}

std::optional<InterleavedFrame> RawRtspClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= 4) {
      // Responses left in the buffer must be read with ReadResponse first.
      if (buffer_[0] != '$') throw std::runtime_error("expected an interleaved frame");
      const std::size_t length = static_cast<unsigned char>(buffer_[2]) << 8 | static_cast<unsigned char>(buffer_[3]);
      if (buffer_.size() >= 4 + length) {
        InterleavedFrame frame;
        frame.channel = static_cast<std::uint8_t>(buffer_[1]);
        frame.payload.assign(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
        buffer_.erase(0, 4 + length);
        return frame;
      }
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

// Received data is discarded. recv returning 0 or an error counts as closed; false means the
// deadline passed or poll failed.
bool RawRtspClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

}  // namespace lomund::test
