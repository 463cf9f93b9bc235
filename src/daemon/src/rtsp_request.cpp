/*
 * Cuts a player's byte stream into RTSP requests and formats the responses sent back.
 * RtspRequestReader buffers received bytes and discards interleaved '$' frames and request bodies
 * by counting skip_ down, even across calls. It hands each complete header block to
 * ParseRtspRequest. That function keeps the method, URI, CSeq, Transport and Content-Length, and
 * rejects the whole request when it holds control characters. A body length above
 * kMaxBufferedRequestBytes sets refused_, after which Append drops everything. TrackIdFromUri and
 * ParseInterleaved pull the track and channel numbers out of a URI and a Transport value.
 */
#include "rtsp_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "lomund/control_character.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"

namespace lomund::daemon {
namespace {

// The decimal number at the start of `text`, read as atoi reads it (0 when
// there are no digits); nullopt when it does not fit.
template <typename Number>
std::optional<Number> LeadingNumber(std::string_view text) {
  // from_chars stops at the first non-digit, so "12;x" gives 12 and leaves the rest unread.
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for Number, such as "99999999999" for int, is refused rather than wrapped.
  if (error == std::errc::result_out_of_range) {
    return std::nullopt;
  }
  // No digits at all, as in "abc" or "", reads as 0.
  if (error != std::errc{}) {
    return Number{0};
  }
  return value;
}

// A header line may hold tabs as blanks; the request line may not.
bool HasControl(std::string_view line, bool tabs_allowed) {
  // Control characters are those IsControlCharacter reports; a tab is exempt only when
  // tabs_allowed is set.
  return std::any_of(line.begin(), line.end(),
                     [tabs_allowed](char c) { return IsControlCharacter(c) && !(tabs_allowed && c == '\t'); });
}

// A length that is not a plain decimal number, or does not fit, is one no
// request of ours can have: the largest.
std::uint64_t ContentLength(std::string_view value) {
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // The whole value must be digits: "12abc" stops early and "" fails, so both give the maximum,
  // which Extract treats as a body too large to read.
  if (error != std::errc{} || end != value.data() + value.size()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return length;
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  // Each char goes through unsigned char first, because std::tolower is undefined for negative
  // values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::string_view Trim(std::string_view text) {
  // Only spaces and tabs count as blanks: "  a b\t" becomes "a b".
  const auto first = text.find_first_not_of(" \t");
  // A text of nothing but blanks gives an empty view.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

int TrackIdFromUri(std::string_view uri) {
  // A URI shorter than the 8 characters of "trackID=" cannot hold the key.
  if (uri.size() < 8) {
    return -1;
  }
  const auto at = uri.find("trackID=");
  if (at == std::string_view::npos) {
    return -1;
  }
  // Only the first "trackID=" is read: "/s/trackID=1" gives 1, "trackID=x" gives 0, and a number
  // too large for int gives -1.
  return LeadingNumber<int>(uri.substr(at + 8)).value_or(-1);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseInterleaved(std::string_view transport) {
  // 12 is the length of "interleaved=", so a shorter value cannot hold the key.
  if (transport.size() < 12) {
    return std::nullopt;
  }
  const auto key = transport.find("interleaved=");
  if (key == std::string_view::npos) {
    return std::nullopt;
  }
  // For "interleaved=2-3;mode=x" this is "2-3;mode=x"; the dash splits it, and LeadingNumber reads
  // 2 and then 3, ignoring ";mode=x".
  const auto numbers = transport.substr(key + 12);
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto first = LeadingNumber<int>(numbers.substr(0, dash));
  const auto second = LeadingNumber<int>(numbers.substr(dash + 1));
  // Each channel must fit in a byte; 256 or a value that overflows int makes the whole pair
  // nullopt.
  const auto is_channel = [](const std::optional<int>& n) { return n && *n >= 0 && *n <= 255; };
  if (!is_channel(first) || !is_channel(second)) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint8_t>(*first), static_cast<std::uint8_t>(*second)};
}

RtspRequest ParseRtspRequest(std::string_view text) {
  RtspRequest request;
  // Fewer than 2 bytes cannot hold the CRLF that ends the request line.
  if (text.size() < 2) {
    return request;
  }
  const auto line_end = text.find("\r\n");
  // An empty first line, or text with no CRLF at all, leaves the request not valid.
  if (line_end == std::string_view::npos || line_end == 0) {
    return request;
  }
  const auto line = text.substr(0, line_end);
  if (HasControl(line, false)) {
    return request;
  }
  const auto first_blank = line.find(' ');
  // The method must be followed by a blank and at least one more character.
  if (first_blank == std::string_view::npos || first_blank + 1 == line.size()) {
    return request;
  }
  // A third field must follow the URI; its content, normally the version, is not checked.
  const auto second_blank = line.find(' ', first_blank + 1);
  if (second_blank == std::string_view::npos) {
    return request;
  }
  // From "OPTIONS * RTSP/1.0" this keeps "OPTIONS" and "*".
  request.method = std::string(line.substr(0, first_blank));
  request.uri = std::string(line.substr(first_blank + 1, second_blank - first_blank - 1));

  auto rest = text.substr(line_end + 2);
  // Header lines are read until the first empty line; a last line without CRLF is taken whole.
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (header.empty()) {
      break;
    }
    if (HasControl(header, true)) {
      // Returning a fresh RtspRequest drops what was already read, so the 400 answer carries CSeq
      // 0.
      return RtspRequest{};
    }
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) {
      // Lines without a colon are skipped, not refused.
      continue;
    }
    // Header names are matched in lower case, so "CSeq" and "cseq" are the same; when a header
    // repeats, the later value wins.
    const auto name = LowerCase(Trim(header.substr(0, colon)));
    const auto value = Trim(header.substr(colon + 1));
    if (name == "cseq") {
      // A CSeq with no digits, or one too large for int, becomes 0.
      request.cseq = LeadingNumber<int>(value).value_or(0);
    } else if (name == "transport") {
      request.transport = std::string(value);
    } else if (name == "content-length") {
      request.content_length = ContentLength(value);
    }
  }
  request.track = TrackIdFromUri(request.uri);
  request.valid = true;
  return request;
}

std::string BuildRtspResponse(std::string_view status, int cseq, std::string_view headers,
                              std::string_view body) {
  // Every response carries the status line, CSeq and Server header before the caller's headers.
  std::string response = fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\nServer: lomund/0.1\r\n", status, cseq);
  response += headers;
  // Content-Length is written only for a non-empty body; the blank line after the headers is
  // written in both cases.
  if (!body.empty()) {
    response += fmt::format("Content-Length: {}\r\n", body.size());
  }
  response += "\r\n";
  response += body;
  return response;
}

void RtspRequestReader::Append(std::string_view bytes, std::vector<RtspRequest>& requests) {
  // Once refused, later bytes are neither buffered nor parsed.
  if (refused_) {
    return;
  }
  buffer_.append(bytes);
  Extract(requests);
}

void RtspRequestReader::Extract(std::vector<RtspRequest>& requests) {
  while (!buffer_.empty()) {
    // A frame or body may be longer than what has arrived; whatever is buffered is discarded now
    // and the rest is counted down on later calls.
    if (skip_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, buffer_.size()));
      buffer_.erase(0, n);
      skip_ -= n;
      continue;
    }
    // Only at the start of the buffer, outside a skip, does '$' start an interleaved frame: '$', a
    // channel byte, then a 16-bit big-endian length.
    if (buffer_[0] == '$') {
      if (buffer_.size() < 4) {
        // The 4-byte frame header may arrive in pieces; the loop waits for the rest.
        return;
      }
      // Length bytes 0x01 0x2C give 300 payload bytes to skip.
      const auto length = static_cast<std::uint64_t>(static_cast<unsigned char>(buffer_[2])) << 8 |
                          static_cast<unsigned char>(buffer_[3]);
      ++interleaved_frames_;
      buffer_.erase(0, 4);
      skip_ = length;
      continue;
    }
    // A block ends at "\r\n\r\n"; fewer than 4 bytes cannot hold it, so the search is skipped.
    const auto end = buffer_.size() < 4 ? std::string::npos : buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // An unfinished block larger than the limit is discarded, but the reader goes on taking
      // bytes, unlike the refused case.
      if (buffer_.size() > kMaxBufferedRequestBytes) {
        LOMUND_LOG_WARN_LIMITED_FOR(client_, "client={} unparseable bytes={}", client_, buffer_.size());
        buffer_.clear();
      }
      return;
    }
    // The block passed on includes its terminating blank line.
    auto request = ParseRtspRequest(std::string_view(buffer_).substr(0, end + 4));
    buffer_.erase(0, end + 4);
    if (request.content_length > kMaxBufferedRequestBytes) {
      // Where its body ends is unknown, so nothing after it can be told
      // apart from the body: no later byte is read.
      request.valid = false;
      requests.push_back(std::move(request));
      LOMUND_LOG_WARN_LIMITED_FOR(client_, "client={} unparseable bytes={}", client_, buffer_.size());
      buffer_.clear();
      refused_ = true;
      return;
    }
    // A body follows its header block and is discarded through the same counter as interleaved
    // frames.
    skip_ = request.content_length;
    requests.push_back(std::move(request));
  }
}

}  // namespace lomund::daemon
