// Writes a Description as SDP text, in the order and form browsers and other
// WebRTC peers expect from us.
#include <fmt/format.h>

#include <algorithm>

#include "lomund/rtc/description.h"

namespace lomund::rtc {
namespace {

constexpr std::string_view kEol = "\r\n";

// Unknown maps to an empty name, which generateSdp takes as a sign to write no direction
// attribute.
std::string_view DirectionName(Description::Direction direction) {
  switch (direction) {
    case Description::Direction::SendOnly:
      return "sendonly";
    case Description::Direction::RecvOnly:
      return "recvonly";
    case Description::Direction::SendRecv:
      return "sendrecv";
    case Description::Direction::Inactive:
      return "inactive";
    case Description::Direction::Unknown:
      break;
  }
  return "";
}

// ActPass, and any value the switch does not list, falls through to "actpass".
std::string_view RoleName(Description::Role role) {
  switch (role) {
    case Description::Role::Active:
      return "active";
    case Description::Role::Passive:
      return "passive";
    case Description::Role::ActPass:
      break;
  }
  return "actpass";
}

// The highest-priority host candidate, IPv4 before IPv6.
const Candidate* DefaultCandidate(const std::vector<Candidate>& candidates) {
  const Candidate* best = nullptr;
  // The pair compares the IPv4 flag first and the priority second: IPv4 at priority 100 gives
  // (true, 100), which outranks IPv6 at priority 200, (false, 200). Because the comparison is
  // strict, the earlier of two equal candidates is kept.
  const auto rank = [](const Candidate& c) {
    return std::make_pair(c.family() == Candidate::Family::Ipv4, c.priority());
  };
  for (const Candidate& candidate : candidates) {
    if (candidate.type() != Candidate::Type::Host || candidate.family() == Candidate::Family::Name) continue;
    if (best == nullptr || rank(candidate) > rank(*best)) best = &candidate;
  }
  return best;
}

// "m=<type> <port> <protocol> <formats>"
std::string MediaLine(const Description::Media& media, std::uint16_t port) {
  // With no formats the line ends after the protocol.
  std::string line = fmt::format("m={} {} {}", media.type(), port, media.protocol());
  for (const std::string& format : media.formats()) line += " " + format;
  return line;
}

void Line(std::string& out, std::string_view text) {
  out += text;
  out += kEol;
}

}  // namespace

std::string Description::generateSdp() const {
  const Candidate* fallback = DefaultCandidate(candidates_);
  const std::string connection =
      fallback == nullptr
          ? std::string("IN IP4 0.0.0.0")
          : fmt::format("IN {} {}", fallback->family() == Candidate::Family::Ipv4 ? "IP4" : "IP6",
                        fallback->address());
  const std::uint16_t port = fallback == nullptr ? 9 : fallback->port();

  // Removed sections are left out of the BUNDLE and LS groups, and both group lines are omitted
  // when no section remains.
  std::vector<std::string> mids;
  for (const Media& media : media_) {
    if (!media.isRemoved()) mids.push_back(media.mid());
  }

  std::string out;
  Line(out, "v=0");
  Line(out, fmt::format("o=rtc {} 0 IN IP4 127.0.0.1", session_id_));
  Line(out, "s=-");
  Line(out, "t=0 0");
  if (!mids.empty()) {
    Line(out, fmt::format("a=group:BUNDLE {}", fmt::join(mids, " ")));
    Line(out, fmt::format("a=group:LS {}", fmt::join(mids, " ")));
  }
  Line(out, "a=msid-semantic:WMS *");
  Line(out, "a=ice-options:trickle");
  if (fingerprint_) Line(out, fmt::format("a=fingerprint:{} {}", fingerprint_->algorithm, fingerprint_->value));

  // All candidates and a=end-of-candidates go into the first section that is not removed, and only
  // there. If every section is removed, neither is written; if there are no candidates, the first
  // section still gets end-of-candidates.
  bool candidates_written = false;
  for (const Media& media : media_) {
    if (media.isRemoved()) {
      // A removed section is written with port 0 and a zero address, carrying only its mid.
      Line(out, MediaLine(media, 0));
      Line(out, "c=IN IP4 0.0.0.0");
      Line(out, fmt::format("a=mid:{}", media.mid()));
      continue;
    }
    Line(out, MediaLine(media, port));
    Line(out, fmt::format("c={}", connection));
    Line(out, fmt::format("a=mid:{}", media.mid()));
    if (const std::string_view direction = DirectionName(media.direction()); !direction.empty()) {
      Line(out, fmt::format("a={}", direction));
    }
    for (const Ssrc& ssrc : media.ssrcs()) {
      Line(out, ssrc.name.empty() ? fmt::format("a=ssrc:{}", ssrc.ssrc)
                                  : fmt::format("a=ssrc:{} cname:{}", ssrc.ssrc, ssrc.name));
    }
    Line(out, "a=rtcp-mux");
    for (const int payload_type : media.payloadTypes()) {
      const RtpMap* map = media.rtpMap(payload_type);
      // A payload type without an rtpmap gets no rtpmap, rtcp-fb or fmtp lines.
      if (map == nullptr) continue;
      // When encParams is set, it is added as a third slash-separated field after the clock rate.
      Line(out, map->encParams.empty()
                    ? fmt::format("a=rtpmap:{} {}/{}", payload_type, map->format, map->clockRate)
                    : fmt::format("a=rtpmap:{} {}/{}/{}", payload_type, map->format, map->clockRate, map->encParams));
      for (const std::string& feedback : map->rtcpFbs) Line(out, fmt::format("a=rtcp-fb:{} {}", payload_type, feedback));
      for (const std::string& fmtp : map->fmtps) Line(out, fmt::format("a=fmtp:{} {}", payload_type, fmtp));
    }
    // Every section carries the same setup role.
    Line(out, fmt::format("a=setup:{}", RoleName(role_)));
    if (ice_ufrag_) Line(out, fmt::format("a=ice-ufrag:{}", *ice_ufrag_));
    if (ice_pwd_) Line(out, fmt::format("a=ice-pwd:{}", *ice_pwd_));
    if (!candidates_written) {
      for (const Candidate& candidate : candidates_) Line(out, candidate.sdpLine());
      Line(out, "a=end-of-candidates");
      candidates_written = true;
    }
  }
  return out;
}

}  // namespace lomund::rtc
