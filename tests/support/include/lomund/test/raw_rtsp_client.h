#pragma once
// A bare RTSP client over a plain TCP socket, for tests that need to see or
// send exactly what goes over the wire.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lomund::test {

struct RtspResponse {
  std::string status_line;                     // "RTSP/1.0 200 OK"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  int status() const;
  int cseq() const;
  std::string header(const std::string& lower_case_name) const;
};

struct InterleavedFrame {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> payload;
};

struct SenderReportInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
};

// The sender report and whether a goodbye follows it, in an RTCP compound.
struct RtcpInfo {
  std::optional<SenderReportInfo> report;
  bool bye = false;
};
RtcpInfo ParseRtcp(const std::vector<std::uint8_t>& compound);

class RawRtspClient {
 public:
  // Connects to 127.0.0.1:port; throws when it cannot.
  explicit RawRtspClient(std::uint16_t port);
  RawRtspClient(const RawRtspClient&) = delete;
  RawRtspClient& operator=(const RawRtspClient&) = delete;
  ~RawRtspClient();

  void Send(const std::string& bytes);
  // The next response, skipping interleaved frames; nullopt on time-out or
  // when the server closed the connection.
  std::optional<RtspResponse> ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a request with the given CSeq and extra header lines, returns the
  // answer.
  std::optional<RtspResponse> Request(const std::string& method, const std::string& uri, int cseq,
                                      const std::string& headers = "");
  // The next interleaved frame; nullopt on time-out or at the end.
  std::optional<InterleavedFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the server has closed the connection (waits up to the time-out,
  // discarding whatever arrives).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Bytes received but not yet returned: part of a frame or response.
  std::size_t buffered() const { return buffer_.size(); }
  // Interleaved frames skipped while reading responses.
  std::size_t skipped_frames() const { return skipped_frames_; }
  int fd() const { return fd_; }

 private:
  // Reads more bytes; false on time-out or at the end.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::size_t skipped_frames_ = 0;
};

}  // namespace lomund::test
