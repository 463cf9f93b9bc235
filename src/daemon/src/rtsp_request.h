#pragma once
// RTSP requests as the server reads them from a player, and the responses it
// writes back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lomund::daemon {

// The largest number of bytes buffered without a complete request; beyond it
// the buffer is dropped.
inline constexpr std::size_t kMaxBufferedRequestBytes = 65536;

struct RtspRequest {
  std::string method;          // as received, case kept
  std::string uri;             // as received
  int cseq = 0;                // 0 when absent
  std::string transport;       // empty when absent
  bool valid = false;          // the request line had a method and a URI
  int track = -1;              // the number after "trackID=" in the URI
  std::uint64_t content_length = 0;  // body bytes that follow the request
};

// A request whose request line or header lines hold a control character (a
// tab between header words aside) is not valid, so that no byte of it can
// split a line of the response.
RtspRequest ParseRtspRequest(std::string_view text);
// -1 when the URI names no track.
int TrackIdFromUri(std::string_view uri);
// The channel pair of "interleaved=a-b", both 0..255.
std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseInterleaved(std::string_view transport);
// Without leading and trailing blanks and tabs.
std::string_view Trim(std::string_view text);

// `status` is the code and reason ("200 OK"); each header of `headers` ends in
// "\r\n".
std::string BuildRtspResponse(std::string_view status, int cseq, std::string_view headers,
                              std::string_view body);

// The bytes a player sends, cut into requests. Interleaved frames ('$',
// channel, 16-bit length) and request bodies are skipped as they arrive,
// without being buffered. A request announcing a body larger than
// kMaxBufferedRequestBytes, or a length that is not a decimal number, is
// handed out as not valid and ends the reading: every byte after it is
// dropped, however the bytes arrive, and the connection is to be closed.
class RtspRequestReader {
 public:
  explicit RtspRequestReader(std::uint64_t client) : client_(client) {}

  // Takes received bytes and appends every request they complete.
  void Append(std::string_view bytes, std::vector<RtspRequest>& requests);

  // Interleaved frames seen so far (a player's RTCP receiver reports).
  std::uint64_t interleaved_frames() const noexcept { return interleaved_frames_; }
  // True once a body of unknown end has been announced.
  bool refused() const noexcept { return refused_; }
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  void Extract(std::vector<RtspRequest>& requests);

  std::uint64_t client_;
  std::string buffer_;
  std::uint64_t interleaved_frames_ = 0;
  std::uint64_t skip_ = 0;  // bytes of a frame or body still to discard
  bool refused_ = false;
};

}  // namespace lomund::daemon
