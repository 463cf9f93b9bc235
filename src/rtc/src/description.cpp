/*
 * Builds and queries SDP session descriptions and their media sections. A Description is either
 * parsed from SDP text by SdpReader or created empty with a role. Its Media sections keep an
 * ordered format list in step with their rtpmap entries, so the payload types they list match
 * their codecs. Video and Audio add codec helpers on top of that, and midForSsrc maps an SSRC back
 * to its section.
 */
#include "lomund/rtc/description.h"

#include <algorithm>
#include <random>

#include "lomund/rtp_wire.h"
#include "sdp_reader.h"
#include "text_fields.h"

namespace lomund::rtc {
namespace {

// Any 32-bit value, written in decimal; a fresh one for every Description.
std::string RandomSessionId() {
  std::random_device device;
  return std::to_string(std::uniform_int_distribution<std::uint32_t>()(device));
}

// Clock rate and channel count added to an audio codec given by name alone.
constexpr std::string_view kDefaultAudioClock = "/48000/2";

}  // namespace

Description::Media::Media(std::string type, std::string mid, Direction direction, std::string protocol)
    : type_(std::move(type)), mid_(std::move(mid)), protocol_(std::move(protocol)), direction_(direction) {}

std::vector<int> Description::Media::payloadTypes() const {
  std::vector<int> types;
  // Only an RTP protocol's formats are payload types. Formats that are not decimal numbers are
  // skipped.
  if (!IsRtpProtocol(protocol_)) return types;
  for (const std::string& format : formats_) {
    if (const auto value = ParseDecimal<int>(format)) types.push_back(*value);
  }
  return types;
}

const Description::RtpMap* Description::Media::rtpMap(int payloadType) const {
  const auto found = std::find_if(rtp_maps_.begin(), rtp_maps_.end(),
                                  [&](const RtpMap& map) { return map.payloadType == payloadType; });
  return found == rtp_maps_.end() ? nullptr : &*found;
}

// The format list gains the payload type only once. A map for a type already present is replaced
// in place, so the order in which codecs were first added is kept.
void Description::Media::addRtpMap(RtpMap map) {
  const std::string format = std::to_string(map.payloadType);
  if (std::find(formats_.begin(), formats_.end(), format) == formats_.end()) formats_.push_back(format);
  const auto known = std::find_if(rtp_maps_.begin(), rtp_maps_.end(),
                                  [&](const RtpMap& m) { return m.payloadType == map.payloadType; });
  if (known != rtp_maps_.end()) {
    *known = std::move(map);
  } else {
    rtp_maps_.push_back(std::move(map));
  }
}

// A missing name is stored as an empty string. An SSRC added twice is listed twice.
void Description::Media::addSSRC(std::uint32_t ssrc, std::optional<std::string> name) {
  ssrcs_.push_back(Ssrc{ssrc, name.value_or("")});
}

Description::Video::Video(std::string mid, Direction direction) : Media("video", std::move(mid), direction) {}

void Description::Video::addH264Codec(int payloadType, std::string fmtp) {
  RtpMap map;
  map.payloadType = payloadType;
  map.format = "H264";
  map.clockRate = kVideoClockRate;
  // Announces NACK retransmission, picture-loss indications and REMB feedback for this codec. An
  // empty fmtp adds no line.
  map.rtcpFbs = {"nack", "nack pli", "goog-remb"};
  if (!fmtp.empty()) map.fmtps.push_back(std::move(fmtp));
  addRtpMap(std::move(map));
}

Description::Audio::Audio(std::string mid, Direction direction) : Media("audio", std::move(mid), direction) {}

void Description::Audio::addAudioCodec(int payloadType, std::string codec, std::optional<std::string> fmtp) {
  // For example, "opus" becomes "opus/48000/2": format "opus", clock rate 48000, encParams "2".
  // "PCMU/8000" has no second slash, so it gets no encParams.
  if (codec.find('/') == std::string::npos) codec += kDefaultAudioClock;
  // "<name>/<clock rate>[/<channels>]"
  const std::size_t slash = codec.find('/');
  const std::string_view rest = std::string_view(codec).substr(slash + 1);
  const std::size_t second = rest.find('/');
  RtpMap map;
  map.payloadType = payloadType;
  map.format = codec.substr(0, slash);
  // A clock rate that does not parse is stored as 0.
  map.clockRate = ParseDecimal<std::uint32_t>(rest.substr(0, second)).value_or(0);
  if (second != std::string_view::npos) map.encParams = std::string(rest.substr(second + 1));
  if (fmtp && !fmtp->empty()) map.fmtps.push_back(std::move(*fmtp));
  addRtpMap(std::move(map));
}

Description::Description(const std::string& sdp, Type type)
    : type_(type), role_(Role::ActPass), session_id_(RandomSessionId()) {
  SdpReader::Read(sdp, *this);
}

Description::Description(Type type, Role role) : type_(type), role_(role), session_id_(RandomSessionId()) {}

// Unspec, or any value outside the switch, gives "unspec".
std::string Description::typeString() const {
  switch (type_) {
    case Type::Offer:
      return "offer";
    case Type::Answer:
      return "answer";
    case Type::Unspec:
      break;
  }
  return "unspec";
}

void Description::setIceAttributes(std::string ufrag, std::string pwd) {
  ice_ufrag_ = std::move(ufrag);
  ice_pwd_ = std::move(pwd);
}

// Sections are searched in order, and the first one that lists the SSRC gives the mid.
std::optional<std::string> Description::midForSsrc(std::uint32_t ssrc) const {
  for (const Media& media : media_) {
    const auto& ssrcs = media.ssrcs();
    if (std::any_of(ssrcs.begin(), ssrcs.end(), [&](const Ssrc& s) { return s.ssrc == ssrc; })) return media.mid();
  }
  return std::nullopt;
}

}  // namespace lomund::rtc
