// Reads a peer's SDP text into a Description.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lomund/rtc/description.h"

namespace lomund::rtc {

// A peer's text is read in time linear in its length, and bounded per
// section: beyond these limits it is refused.
class SdpReader {
 public:
  static constexpr std::size_t kMaxSections = 32;
  static constexpr std::size_t kMaxLinesPerSection = 1024;
  static constexpr std::size_t kMaxFormats = 128;  // as many as RTP has payload types
  static constexpr std::size_t kMaxSsrcsPerSection = 32;

  // Fills `description`, whose type is already set; throws
  // std::invalid_argument as the Description constructor says.
  static void Read(std::string_view sdp, Description& description);

 private:
  SdpReader(Description& description) : description_(description) {}

  void ReadLine(std::string_view line);
  void ReadMediaLine(std::string_view value);
  void ReadAttribute(std::string_view name, std::string_view value);
  void ReadRtpMap(std::string_view value);
  void ReadRtpMapAttribute(std::string_view value, bool feedback);
  void ReadSsrc(std::string_view value);
  void ReadCandidate(std::string_view line);
  // Takes ICE, DTLS and role values from the first section that is not
  // rejected, else the session level, and checks they are there.
  void Settle();

  Description::Media* CurrentMedia();

  Description& description_;
  bool in_media_ = false;
  std::size_t section_lines_ = 0;  // lines of the current section, or of the session level
  // Address, port and component of each candidate taken.
  std::unordered_set<std::string> candidate_keys_;
  std::optional<Description::Role> session_role_;
};

}  // namespace lomund::rtc
