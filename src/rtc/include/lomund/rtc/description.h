// A session description (SDP): read from a peer's text, or built and written
// as our offer or answer.
//
// Writing: the offer starts from Description(Offer, ActPass) and the tracks'
// Video/Audio sections, the answer from MakeAnswer(remote offer); the peer
// connection then hands in its ICE user fragment and password, its
// certificate's fingerprint and the gathered candidates (already filtered by
// its policy), and generateSdp() gives the complete text. The default address
// and port of the m-lines follow from those candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lomund/rtc/candidate.h"

namespace lomund::rtc {

// A certificate digest as "a=fingerprint" carries it.
struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256"
  std::string value;      // upper-case hex pairs joined by ':'
};

class Description {
 public:
  enum class Type { Unspec, Offer, Answer };
  // The DTLS role asked for by "a=setup": Active is the DTLS client.
  enum class Role { ActPass, Passive, Active };
  enum class Direction { Unknown, SendOnly, RecvOnly, SendRecv, Inactive };

  struct RtpMap {
    int payloadType = 0;
    std::string format;      // "H264", "mpeg4-generic"
    std::uint32_t clockRate = 0;
    std::string encParams;   // audio channel count as written ("2"), or empty
    std::vector<std::string> rtcpFbs;  // "nack", "nack pli", …
    std::vector<std::string> fmtps;
  };

  struct Ssrc {
    std::uint32_t ssrc = 0;
    std::string name;  // the cname, or empty
  };

  // One m-section.
  class Media {
   public:
    Media(std::string type, std::string mid, Direction direction,
          std::string protocol = "UDP/TLS/RTP/SAVPF");

    const std::string& type() const { return type_; }  // "video", "audio", "application", …
    const std::string& mid() const { return mid_; }
    const std::string& protocol() const { return protocol_; }
    Direction direction() const { return direction_; }
    // A section rejected with port 0: it carries nothing.
    bool isRemoved() const { return removed_; }

    // The formats of the m-line, in order.
    const std::vector<std::string>& formats() const { return formats_; }
    // The formats of an RTP section, in order; none for other protocols.
    std::vector<int> payloadTypes() const;
    // Null when the payload type has no "a=rtpmap".
    const RtpMap* rtpMap(int payloadType) const;

    // "a=ssrc:<ssrc> cname:<name>"; without a name the SSRC is only listed.
    void addSSRC(std::uint32_t ssrc, std::optional<std::string> name = std::nullopt);
    const std::vector<Ssrc>& ssrcs() const { return ssrcs_; }

    // What the section itself says about ICE and DTLS (read from a peer's
    // text; the writer uses the description's values).
    const std::optional<std::string>& iceUfrag() const { return ice_ufrag_; }
    const std::optional<std::string>& icePwd() const { return ice_pwd_; }
    const std::optional<Fingerprint>& fingerprint() const { return fingerprint_; }
    const std::optional<Role>& role() const { return role_; }

   protected:
    // Adds the payload type to the m-line (once) with its rtpmap.
    void addRtpMap(RtpMap map);

   private:
    friend class SdpReader;
    friend Description MakeAnswer(const Description& offer);

    std::string type_;
    std::string mid_;
    std::string protocol_;
    Direction direction_;
    bool removed_ = false;
    std::vector<std::string> formats_;
    std::vector<RtpMap> rtp_maps_;
    std::vector<Ssrc> ssrcs_;
    std::optional<std::string> ice_ufrag_;
    std::optional<std::string> ice_pwd_;
    std::optional<Fingerprint> fingerprint_;
    std::optional<Role> role_;
  };

  class Video : public Media {
   public:
    explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
    // "H264/90000" with rtcp-fb "nack", "nack pli" and "goog-remb".
    void addH264Codec(int payloadType,
                      std::string fmtp = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  };

  class Audio : public Media {
   public:
    explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
    // A codec given without "/" gets "/48000/2"; "opus/48000/2" is taken as
    // written. No rtcp-fb.
    void addAudioCodec(int payloadType, std::string codec, std::optional<std::string> fmtp = std::nullopt);
  };

  // Reads a peer's SDP text (LF or CRLF). Throws std::invalid_argument on
  // unparsable text, on "actpass" in an answer, and when ICE credentials or a
  // valid fingerprint are missing.
  Description(const std::string& sdp, Type type);
  // An empty description to be filled and written; the session id is random.
  Description(Type type, Role role);

  Type type() const { return type_; }
  // "offer", "answer" or "unspec".
  std::string typeString() const;
  Role role() const { return role_; }
  const std::string& sessionId() const { return session_id_; }
  void setSessionId(std::string id) { session_id_ = std::move(id); }

  // Taken from the first section that is not rejected, else the session level.
  const std::optional<std::string>& iceUfrag() const { return ice_ufrag_; }
  const std::optional<std::string>& icePwd() const { return ice_pwd_; }
  const std::optional<Fingerprint>& fingerprint() const { return fingerprint_; }
  void setIceAttributes(std::string ufrag, std::string pwd);
  void setFingerprint(Fingerprint fingerprint) { fingerprint_ = std::move(fingerprint); }

  // Every section in m-line order, application ones included.
  int mediaCount() const { return static_cast<int>(media_.size()); }
  const Media& media(int index) const { return media_.at(static_cast<std::size_t>(index)); }
  void addMedia(Media media) { media_.push_back(std::move(media)); }
  // The mid of the section that announces this SSRC with "a=ssrc".
  std::optional<std::string> midForSsrc(std::uint32_t ssrc) const;

  // Read: the UDP candidates with numeric addresses of every section, the
  // first of each address, port and component. Written: all of them, in the
  // first section that is not rejected, followed by "a=end-of-candidates".
  const std::vector<Candidate>& candidates() const { return candidates_; }
  void addCandidate(Candidate candidate) { candidates_.push_back(std::move(candidate)); }
  // Read candidates left out because their address is a name (a browser's
  // mDNS ".local" name): ICE here resolves no names.
  const std::vector<Candidate>& namedCandidates() const { return named_candidates_; }

  // The text, CRLF line endings. Every m-line and "c=" line carries the
  // default candidate: the highest-priority host candidate, IPv4 first; port
  // 9 and 0.0.0.0 when there is none.
  std::string generateSdp() const;

 private:
  friend class SdpReader;

  Type type_;
  Role role_;
  std::string session_id_;
  std::optional<std::string> ice_ufrag_;
  std::optional<std::string> ice_pwd_;
  std::optional<Fingerprint> fingerprint_;
  std::vector<Media> media_;
  std::vector<Candidate> candidates_;
  std::vector<Candidate> named_candidates_;
};

// Our answer to an offer: the same sections, mids, protocols, rtpmaps, rtcp-fb
// and fmtp lines; each direction reversed from what we receive (we send
// nothing); no SSRCs; "a=setup:active" to an actpass or passive offer;
// application and rejected sections rejected with port 0. The caller adds ICE
// credentials, fingerprint and candidates.
Description MakeAnswer(const Description& offer);

}  // namespace lomund::rtc
