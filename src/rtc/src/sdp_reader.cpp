/*
 * Parses a remote session description into a Description, throwing std::invalid_argument at the
 * first malformed part. Read splits the text into lines and checks each for control characters,
 * the leading version line and the per-section line limit, then hands it to ReadLine. ReadLine
 * dispatches origin, media and attribute lines. Attributes go to the current media section once an
 * m= line has been read, and to the session before that. Settle runs last: the first section that
 * is not removed supplies the ICE credentials, fingerprint and role, a default role is chosen, and
 * required values still missing fail.
 */
#include "sdp_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "lomund/control_character.h"
#include "text_fields.h"

namespace lomund::rtc {
namespace {

using Direction = Description::Direction;
using Role = Description::Role;

// The digest length in bytes for each accepted fingerprint algorithm; the hex text must hold
// exactly that many colon-separated bytes.
struct DigestSize {
  std::string_view algorithm;
  std::size_t bytes;
};
constexpr std::array<DigestSize, 5> kDigests = {{
    {"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}}};

// RTP payload types fit in 7 bits, so 127 is the largest.
constexpr int kMaxPayloadType = 127;

// Every parse error leaves through this one exception type, which aborts the whole description.
[[noreturn]] void Fail(std::string_view what) { throw std::invalid_argument(std::string(what)); }

// Any other name gives nullopt, so ReadAttribute goes on to the remaining attribute names.
std::optional<Direction> ParseDirection(std::string_view name) {
  if (name == "sendonly") return Direction::SendOnly;
  if (name == "recvonly") return Direction::RecvOnly;
  if (name == "sendrecv") return Direction::SendRecv;
  if (name == "inactive") return Direction::Inactive;
  return std::nullopt;
}

// An unknown setup value fails the description instead of being ignored.
Role ParseRole(std::string_view value) {
  if (value == "actpass") return Role::ActPass;
  if (value == "active") return Role::Active;
  if (value == "passive") return Role::Passive;
  Fail("Invalid SDP setup attribute");
}

// Cast to unsigned char because passing a negative char to isxdigit is undefined.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "sha-256 AB:CD:…" with as many bytes as the algorithm's digest has.
Fingerprint ParseFingerprint(std::string_view value) {
  // The algorithm is lowercased for the lookup and the hex is uppercased once accepted. A sha-256
  // value must be 32 * 3 - 1 = 95 characters: two hex digits per byte with colons between them.
  const std::vector<std::string_view> words = SplitWords(value);
  if (words.size() != 2) Fail("Invalid SDP fingerprint");
  std::string algorithm(words[0]);
  std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const auto digest = std::find_if(kDigests.begin(), kDigests.end(),
                                   [&](const DigestSize& known) { return known.algorithm == algorithm; });
  std::string hex(words[1]);
  const bool well_formed = digest != kDigests.end() && hex.size() == digest->bytes * 3 - 1 &&
                           [&] {
                             for (std::size_t i = 0; i < hex.size(); ++i) {
                               // Positions 2, 5, 8 and so on must be colons; all others must be
                               // hex digits.
                               if (i % 3 == 2 ? hex[i] != ':' : !IsHexDigit(hex[i])) return false;
                             }
                             return true;
                           }();
  if (!well_formed) Fail("Invalid SDP fingerprint");
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  return Fingerprint{std::move(algorithm), std::move(hex)};
}

// SDP lines may hold tabs; any other control character is refused.
bool IsControlInLine(char c) { return c != '\t' && IsControlCharacter(c); }

// Fails when ParseDecimal gives no value or the value is above 127.
int ParsePayloadType(std::string_view text) {
  const auto value = ParseDecimal<int>(text);
  if (!value || *value > kMaxPayloadType) Fail("Invalid SDP payload type");
  return *value;
}

}  // namespace

void SdpReader::Read(std::string_view sdp, Description& description) {
  SdpReader reader(description);
  bool first = true;
  while (!sdp.empty()) {
    // A last line without a newline makes find return npos, and min turns that into the remaining
    // length.
    const std::size_t end = std::min(sdp.find('\n'), sdp.size());
    std::string_view line = sdp.substr(0, end);
    // min keeps remove_prefix within the text on that last line.
    sdp.remove_prefix(std::min(end + 1, sdp.size()));
    // Accepts both CRLF and bare LF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines are skipped and do not count as the first line.
    if (line.empty()) continue;
    // Session descriptions are text: a control character in a line would be
    // carried into our answer and the logs.
    if (std::any_of(line.begin(), line.end(), IsControlInLine)) Fail("Invalid SDP line");
    // The first non-blank line must be exactly "v=0".
    if (first && line != "v=0") Fail("Invalid SDP: no version line");
    first = false;
    // The counter restarts at each m= line, so the limit applies to the session part and to each
    // section separately, with the m= line counted in its own section.
    if (line.starts_with("m=")) reader.section_lines_ = 0;
    if (++reader.section_lines_ > kMaxLinesPerSection) Fail("Invalid SDP: too many lines in one section");
    reader.ReadLine(line);
  }
  // Text holding only blank lines is refused.
  if (first) Fail("Invalid SDP: empty description");
  // Runs after every line has been read, so session and media attributes may come in any order.
  reader.Settle();
}

// Null before the first m= line, which sends attributes to the session.
Description::Media* SdpReader::CurrentMedia() {
  return in_media_ ? &description_.media_.back() : nullptr;
}

void SdpReader::ReadLine(std::string_view line) {
  // Every line must begin with a lowercase letter and "="; "a:foo" fails.
  if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
    Fail("Invalid SDP line");
  }
  const std::string_view value = line.substr(2);
  // Line types other than o, m and a are accepted and ignored.
  switch (line[0]) {
    case 'o': {
      const std::vector<std::string_view> words = SplitWords(value);
      // Only the second word of the origin line is kept; with fewer than two words the session id
      // stays as it was.
      if (words.size() >= 2) description_.session_id_ = std::string(words[1]);
      break;
    }
    case 'm':
      ReadMediaLine(value);
      break;
    case 'a': {
      const std::size_t colon = value.find(':');
      // Splits at the first colon; an attribute without a colon, such as "a=sendonly", gets an
      // empty value.
      ReadAttribute(value.substr(0, colon), colon == std::string_view::npos ? "" : value.substr(colon + 1));
      break;
    }
    default:
      break;
  }
}

// "<type> <port>[/<count>] <protocol> <format> …"
void SdpReader::ReadMediaLine(std::string_view value) {
  // Checked before parsing, so an oversized description fails at its first extra m= line.
  if (description_.media_.size() >= kMaxSections) Fail("Invalid SDP: too many media sections");
  const std::vector<std::string_view> words = SplitWords(value);
  if (words.size() < 3) Fail("Invalid SDP media line");
  // words.size() is at least 3 here, so the subtraction cannot wrap; the formats are the words
  // after the protocol.
  if (words.size() - 3 > kMaxFormats) Fail("Invalid SDP media line: too many formats");
  // A port such as "9/2" is read as 9; the count after the slash is ignored.
  const auto port = ParseDecimal<std::uint16_t>(words[1].substr(0, words[1].find('/')));
  if (!port) Fail("Invalid SDP media line");
  const std::string_view protocol = words[2];
  const bool rtp = IsRtpProtocol(protocol);

  Description::Media media(std::string(words[0]), std::to_string(description_.media_.size()), Direction::Unknown,
                           std::string(protocol));
  // Port 0 marks the section as removed, and Settle then passes over it when choosing credentials.
  media.removed_ = *port == 0;
  std::unordered_set<std::string_view> listed;
  for (std::size_t i = 3; i < words.size(); ++i) {
    // For RTP protocols each format must be a valid payload type; only the text is stored.
    if (rtp) ParsePayloadType(words[i]);
    // A format listed twice is one format.
    if (listed.insert(words[i]).second) media.formats_.emplace_back(words[i]);
  }
  description_.media_.push_back(std::move(media));
  in_media_ = true;
}

void SdpReader::ReadAttribute(std::string_view name, std::string_view value) {
  Description::Media* media = CurrentMedia();
  // Candidates are taken at the session level as well as inside sections.
  if (name == "candidate") {
    ReadCandidate(value);
  } else if (name == "ice-ufrag") {
    (media ? media->ice_ufrag_ : description_.ice_ufrag_) = std::string(value);
  } else if (name == "ice-pwd") {
    (media ? media->ice_pwd_ : description_.ice_pwd_) = std::string(value);
  } else if (name == "fingerprint") {
    (media ? media->fingerprint_ : description_.fingerprint_) = ParseFingerprint(value);
  } else if (name == "setup") {
    (media ? media->role_ : session_role_) = ParseRole(value);
  } else if (media == nullptr) {
    return;  // nothing else of the session level matters here
  } else if (name == "mid") {
    // From here on media is not null; the rtpmap, fmtp, rtcp-fb and ssrc readers dereference
    // CurrentMedia() relying on that.
    media->mid_ = std::string(value);
  } else if (const auto direction = ParseDirection(name)) {
    // Directions are matched by attribute name; "a=recvonly" has no value.
    media->direction_ = *direction;
  } else if (name == "rtpmap") {
    ReadRtpMap(value);
  } else if (name == "fmtp") {
    ReadRtpMapAttribute(value, false);
  } else if (name == "rtcp-fb") {
    ReadRtpMapAttribute(value, true);
  } else if (name == "ssrc") {
    ReadSsrc(value);
  }
}

// "<payload type> <encoding>/<clock rate>[/<encoding parameters>]"
void SdpReader::ReadRtpMap(std::string_view value) {
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) Fail("Invalid SDP rtpmap");
  // "96 opus/48000/2" gives payload type 96, format "opus", clock rate 48000 and encParams "2".
  const int payload_type = ParsePayloadType(value.substr(0, blank));
  const std::string_view encoding = value.substr(blank + 1);
  const std::size_t slash = encoding.find('/');
  // A slash at index 0 would leave an empty encoding name.
  if (slash == std::string_view::npos || slash == 0) Fail("Invalid SDP rtpmap");
  const std::string_view rest = encoding.substr(slash + 1);
  const std::size_t second = rest.find('/');
  const auto clock_rate = ParseDecimal<std::uint32_t>(rest.substr(0, second));
  // A missing or non-numeric clock rate, as in "96 VP8/", fails.
  if (!clock_rate) Fail("Invalid SDP rtpmap");

  Description::RtpMap map;
  map.payloadType = payload_type;
  map.format = std::string(encoding.substr(0, slash));
  map.clockRate = *clock_rate;
  if (second != std::string_view::npos) map.encParams = std::string(rest.substr(second + 1));
  Description::Media& media = *CurrentMedia();
  const auto known = std::find_if(media.rtp_maps_.begin(), media.rtp_maps_.end(),
                                  [&](const Description::RtpMap& m) { return m.payloadType == payload_type; });
  // A repeated rtpmap for one payload type updates the earlier entry in place and keeps its fmtp
  // and rtcp-fb lines.
  if (known != media.rtp_maps_.end()) {
    known->format = map.format;
    known->clockRate = map.clockRate;
    known->encParams = map.encParams;
  } else {
    media.rtp_maps_.push_back(std::move(map));
  }
}

// "<payload type> <text>", for fmtp and rtcp-fb. Lines of payload types
// without an rtpmap are left aside, and so is rtcp-fb for every payload type
// ("*"): copied to each rtpmap, a few hundred such lines would make a small
// text take a lot of memory.
void SdpReader::ReadRtpMapAttribute(std::string_view value, bool feedback) {
  const std::size_t blank = value.find(' ');
  // A line without a blank is dropped rather than failing.
  if (blank == std::string_view::npos) return;
  const std::string_view which = value.substr(0, blank);
  if (feedback && which == "*") return;
  // A payload type that is not a number, or is above 127, still fails.
  const int payload_type = ParsePayloadType(which);
  for (Description::RtpMap& map : CurrentMedia()->rtp_maps_) {
    // An fmtp or rtcp-fb line read before the rtpmap of its type finds no map and is lost.
    if (map.payloadType == payload_type) (feedback ? map.rtcpFbs : map.fmtps).emplace_back(value.substr(blank + 1));
  }
}

// "<ssrc> <attribute>[:<value>]"
void SdpReader::ReadSsrc(std::string_view value) {
  const std::size_t blank = value.find(' ');
  // Without a blank, substr takes the whole value, so a bare "1234" adds the SSRC with no name.
  const auto ssrc = ParseDecimal<std::uint32_t>(value.substr(0, blank));
  if (!ssrc) Fail("Invalid SDP ssrc");
  Description::Media& media = *CurrentMedia();
  auto known = std::find_if(media.ssrcs_.begin(), media.ssrcs_.end(),
                            [&](const Description::Ssrc& s) { return s.ssrc == *ssrc; });
  if (known == media.ssrcs_.end()) {
    // Only new SSRCs count toward the limit; further lines for a known SSRC reuse its entry.
    if (media.ssrcs_.size() >= kMaxSsrcsPerSection) Fail("Invalid SDP: too many SSRCs in one section");
    known = media.ssrcs_.insert(media.ssrcs_.end(), Description::Ssrc{*ssrc, {}});
  }
  constexpr std::string_view kCname = "cname:";
  // Only cname is kept: "1234 cname:abc" sets the name to "abc", while "1234 msid:x" leaves it
  // unchanged.
  if (blank != std::string_view::npos && value.substr(blank + 1).starts_with(kCname)) {
    known->name = std::string(value.substr(blank + 1 + kCname.size()));
  }
}

// Only UDP candidates with numeric addresses reach ICE, each address, port
// and component once; candidates with names are kept aside.
void SdpReader::ReadCandidate(std::string_view value) {
  // Puts the "candidate:" prefix back so that Candidate gets the full attribute text.
  Candidate candidate(fmt::format("candidate:{}", value));
  if (candidate.transportType() != Candidate::TransportType::Udp) return;
  if (candidate.family() == Candidate::Family::Name) {
    description_.named_candidates_.push_back(std::move(candidate));
    return;
  }
  // The key joins address, port and component, so a second candidate with the same three is
  // dropped even if other fields differ; named candidates skip this check.
  const bool fresh =
      candidate_keys_.insert(fmt::format("{} {} {}", candidate.address(), candidate.port(), candidate.component()))
          .second;
  if (fresh) description_.candidates_.push_back(std::move(candidate));
}

void SdpReader::Settle() {
  const auto& media = description_.media_;
  // The first section with a nonzero port; when every section is removed, the session-level values
  // stand.
  const auto active = std::find_if(media.begin(), media.end(), [](const Description::Media& m) { return !m.removed_; });
  if (active != media.end()) {
    // Section values replace session values only where the section set them.
    if (active->ice_ufrag_) description_.ice_ufrag_ = active->ice_ufrag_;
    if (active->ice_pwd_) description_.ice_pwd_ = active->ice_pwd_;
    if (active->fingerprint_) description_.fingerprint_ = active->fingerprint_;
    if (active->role_) session_role_ = active->role_;
  }
  const Description::Type type = description_.type_;
  // Without "a=setup" an offerer takes either role and an answerer is active.
  description_.role_ = session_role_.value_or(type == Description::Type::Answer ? Role::Active : Role::ActPass);

  // These checks run after the merge, so a value given only in the first active section satisfies
  // them.
  if (!description_.ice_ufrag_) Fail("Remote description has no ICE user fragment");
  if (!description_.ice_pwd_) Fail("Remote description has no ICE password");
  if (!description_.fingerprint_) Fail("Remote description has no valid fingerprint");
  // An answer must choose a side; actpass is refused there.
  if (type == Description::Type::Answer && description_.role_ == Role::ActPass) {
    Fail("Remote answer has setup:actpass");
  }
}

}  // namespace lomund::rtc
