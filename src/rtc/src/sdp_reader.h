// Reads a peer's SDP text into a Description.
#pragma once

#include <string_view>

#include "lomund/rtc/description.h"

namespace lomund::rtc {

class SdpReader {
 public:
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
  std::optional<Description::Role> session_role_;
};

}  // namespace lomund::rtc
