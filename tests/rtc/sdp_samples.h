// Session descriptions the WebRTC layer's tests share: our offer as the peer
// link builds it, its expected text, and a browser's answer to it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lomund/rtc/description.h"

namespace lomund::rtc::test {

// The SHA-256 fingerprint our offer carries; OurOfferText spells the same value out in its
// a=fingerprint line, so changing one means changing the other.
inline constexpr std::string_view kOurFingerprint =
    "F8:A8:8E:A0:E8:7E:80:15:8A:5C:59:D1:C1:35:E6:81:BF:58:22:F9:00:84:1E:F2:A6:5F:BA:39:A2:8F:A1:3B";
// Fixed ICE credentials, so the expected text can hold literal a=ice-ufrag and a=ice-pwd lines.
inline constexpr std::string_view kOurUfrag = "UfRg";
inline constexpr std::string_view kOurPwd = "Pw0123456789abcdefghij";
// The format parameters MakeOurOffer gives payload type 97; OurOfferText repeats them in its
// a=fmtp:97 line.
inline constexpr std::string_view kAacFmtp =
    "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190";

// Lines joined with CRLF, the last one ended too.
inline std::string Crlf(std::initializer_list<std::string_view> lines) {
  // Every line gets its own CRLF, so an empty list gives an empty string and any other text ends
  // in CRLF.
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// Candidates as libnice writes them: two IPv4 host candidates (the second
// ranked higher), an IPv6 host candidate ranked above both, and a relay.
inline constexpr std::string_view kHostLow = "a=candidate:1 1 UDP 2015363327 198.18.0.1 50000 typ host";
// Priority 2015363583 is above kHostLow's 2015363327, and kHostV6's 2015364095 is above both;
// kRelay's 503316991 is the lowest of the four.
inline constexpr std::string_view kHostHigh = "a=candidate:2 1 UDP 2015363583 10.0.0.5 50002 typ host";
inline constexpr std::string_view kHostV6 = "a=candidate:3 1 UDP 2015364095 fd00::1 50004 typ host";
inline constexpr std::string_view kRelay =
    "a=candidate:4 1 UDP 503316991 198.18.0.9 61000 typ relay raddr 198.18.0.1 rport 50000";

// Our offer as the sharer's link builds it, with fixed ICE credentials,
// fingerprint, session id and candidates.
inline Description MakeOurOffer(bool with_audio, std::initializer_list<std::string_view> candidates) {
  // ActPass leaves the DTLS role to the answerer; the expected text shows it as a=setup:actpass in
  // each media section.
  Description offer(Description::Type::Offer, Description::Role::ActPass);
  offer.setSessionId("1234567890");
  offer.setIceAttributes(std::string(kOurUfrag), std::string(kOurPwd));
  offer.setFingerprint({"sha-256", std::string(kOurFingerprint)});
  // Video is added first, so it is the first mid in the BUNDLE and LS groups and the section that
  // carries the candidates in OurOfferText.
  Description::Video video("video", Description::Direction::SendOnly);
  video.addH264Codec(96, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  // The expected text writes 0x4C4D4456 in decimal, as a=ssrc:1280132182; the audio SSRC
  // 0x4C4D4441 is 1280132161.
  video.addSSRC(0x4C4D4456, "lomund-video");
  offer.addMedia(video);
  if (with_audio) {
    Description::Audio audio("audio", Description::Direction::SendOnly);
    audio.addAudioCodec(97, "mpeg4-generic", std::string(kAacFmtp));
    audio.addSSRC(0x4C4D4441, "lomund-audio");
    offer.addMedia(audio);
  }
  // Candidates are added in the order given, and the expected text lists them in that order after
  // the video section's credentials.
  for (std::string_view line : candidates) offer.addCandidate(Candidate(line));
  return offer;
}

inline Description MakeOurOffer() { return MakeOurOffer(true, {kHostLow, kHostHigh, kHostV6, kRelay}); }

inline std::string OurOfferText() {
  return Crlf({
      "v=0",
      "o=rtc 1234567890 0 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE video audio",
      "a=group:LS video audio",
      "a=msid-semantic:WMS *",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 "
      "F8:A8:8E:A0:E8:7E:80:15:8A:5C:59:D1:C1:35:E6:81:BF:58:22:F9:00:84:1E:F2:A6:5F:BA:39:A2:8F:A1:3B",
      "m=video 50002 UDP/TLS/RTP/SAVPF 96",
      "c=IN IP4 10.0.0.5",
      "a=mid:video",
      "a=sendonly",
      "a=ssrc:1280132182 cname:lomund-video",
      "a=rtcp-mux",
      "a=rtpmap:96 H264/90000",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=rtcp-fb:96 goog-remb",
      "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
      "a=setup:actpass",
      "a=ice-ufrag:UfRg",
      "a=ice-pwd:Pw0123456789abcdefghij",
      kHostLow,
      kHostHigh,
      kHostV6,
      kRelay,
      "a=end-of-candidates",
      "m=audio 50002 UDP/TLS/RTP/SAVPF 97",
      "c=IN IP4 10.0.0.5",
      "a=mid:audio",
      "a=sendonly",
      "a=ssrc:1280132161 cname:lomund-audio",
      "a=rtcp-mux",
      "a=rtpmap:97 mpeg4-generic/48000/2",
      "a=fmtp:97 "
      "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190",
      "a=setup:actpass",
      "a=ice-ufrag:UfRg",
      "a=ice-pwd:Pw0123456789abcdefghij",
  });
}

// Chromium's answer to our offer: BUNDLE of video only, audio rejected with
// payload type 0 and ICE credentials of its own, a duplicated host candidate,
// a TCP candidate and an mDNS name, attributes we do not use.
inline std::string ChromiumAnswerText() {
  return Crlf({
      "v=0",
      "o=- 5734138419421541187 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE video",
      "a=extmap-allow-mixed",
      "a=msid-semantic: WMS",
      "m=video 9 UDP/TLS/RTP/SAVPF 96",
      "c=IN IP4 0.0.0.0",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=candidate:2999745851 1 udp 2122260223 198.18.0.1 47539 typ host generation 0 network-id 1",
      "a=candidate:2999745851 1 udp 2122260223 198.18.0.1 47539 typ host generation 0 network-id 1",
      "a=candidate:4233069003 1 tcp 1518280447 198.18.0.1 9 typ host tcptype active generation 0 network-id 1",
      "a=candidate:1510613869 1 udp 2122194687 3f1c2e0a-7b7d-4c2a-9f3e-1a2b3c4d5e6f.local 53544 typ host "
      "generation 0 network-id 2",
      "a=ice-ufrag:Xq7b",
      "a=ice-pwd:l8dQ3vZ0o2fM9yK1pR4sT6uW",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 "
      "0E:4A:BE:11:32:7A:B0:4B:0F:65:61:51:89:59:30:D0:C5:4F:B1:B2:28:E2:09:7D:50:E6:B2:E8:3A:4B:61:3B",
      "a=setup:active",
      "a=mid:video",
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset",
      "a=recvonly",
      "a=msid:- 9a1b2c3d",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:96 H264/90000",
      "a=rtcp-fb:96 goog-remb",
      "a=rtcp-fb:96 transport-cc",
      "a=rtcp-fb:96 ccm fir",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      "m=audio 0 UDP/TLS/RTP/SAVPF 0",
      "c=IN IP4 0.0.0.0",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=ice-ufrag:Rj2k",
      "a=ice-pwd:Zt5nH8cV1bX3mQ7wE9rY0uIo",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 "
      "0E:4A:BE:11:32:7A:B0:4B:0F:65:61:51:89:59:30:D0:C5:4F:B1:B2:28:E2:09:7D:50:E6:B2:E8:3A:4B:61:3B",
      "a=setup:active",
      "a=mid:audio",
      "a=recvonly",
      "a=rtcp-mux",
  });
}

}  // namespace lomund::rtc::test
