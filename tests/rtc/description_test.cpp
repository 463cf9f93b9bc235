/*
 * Tests Description and Candidate against SDP text. Offers written from the sample helpers must
 * match fixed text, and samples read back must give the expected fields and the same text when
 * written again. Answers made with MakeAnswer must only receive and take the opposite setup role,
 * and malformed or oversized input must throw std::invalid_argument. SectionLines cuts written SDP
 * into m-sections so a check can look at one section by its mid.
 */
#include "lomund/rtc/description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sdp_reader.h"
#include "sdp_samples.h"

namespace lomund::rtc {
namespace {

using test::Crlf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Direction = Description::Direction;
using Role = Description::Role;
using Type = Description::Type;

// The lines of an m-section (from its m-line to the next), by mid.
std::vector<std::string> SectionLines(const std::string& sdp, const std::string& mid) {
  // section holds the latest block found with the wanted mid; current collects the lines since the
  // most recent m-line, split at the CRLF the writer uses.
  std::vector<std::string> section;
  std::vector<std::string> current;
  std::size_t at = 0;
  while (at < sdp.size()) {
    const std::size_t end = sdp.find("\r\n", at);
    const std::string line = sdp.substr(at, end - at);
    at = end + 2;
    // A new m-line closes the block before it, which is checked for the mid line before being
    // cleared; the lines before the first m-line form a block too and are checked the same way.
    if (line.starts_with("m=")) {
      if (std::find(current.begin(), current.end(), "a=mid:" + mid) != current.end()) section = current;
      current.clear();
    }
    current.push_back(line);
  }
  // The last section has no m-line after it, so it is checked here; with no match the result stays
  // empty, and if two sections share the mid the later one wins.
  if (std::find(current.begin(), current.end(), "a=mid:" + mid) != current.end()) section = current;
  return section;
}

TEST(DescriptionWriter, OfferIsExactlyWhatPeersExpect) {
  // The whole offer text is compared, so any change in line order, spelling or spacing fails here.
  EXPECT_EQ(test::MakeOurOffer().generateSdp(), test::OurOfferText());
}

TEST(DescriptionWriter, VideoOnlyOfferBundlesVideoAlone) {
  // With false the offer carries no audio section, as the checks below show, and the one host
  // candidate gives the video m-line its port and the c-line its address.
  const std::string sdp = test::MakeOurOffer(false, {test::kHostLow}).generateSdp();
  EXPECT_THAT(sdp, HasSubstr("\r\na=group:BUNDLE video\r\na=group:LS video\r\n"));
  EXPECT_THAT(sdp, HasSubstr("\r\nm=video 50000 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 198.18.0.1\r\n"));
  EXPECT_THAT(sdp, Not(HasSubstr("m=audio")));
  // The candidate and the end-of-candidates line close the text, after the video section's other
  // lines.
  EXPECT_TRUE(sdp.ends_with("a=candidate:1 1 UDP 2015363327 198.18.0.1 50000 typ host\r\na=end-of-candidates\r\n"));
}

TEST(DescriptionWriter, WithoutHostCandidateTheDefaultIsPortNineOnTheZeroAddress) {
  // Two cases: only a relay candidate, and no candidate at all; neither gives a host address, so
  // both sections fall back to port 9 on 0.0.0.0.
  for (const auto& candidates : {std::initializer_list<std::string_view>{test::kRelay},
                                 std::initializer_list<std::string_view>{}}) {
    const std::string sdp = test::MakeOurOffer(true, candidates).generateSdp();
    EXPECT_THAT(sdp, HasSubstr("\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"));
    EXPECT_THAT(sdp, HasSubstr("\r\nm=audio 9 UDP/TLS/RTP/SAVPF 97\r\nc=IN IP4 0.0.0.0\r\n"));
    // Gathering is over even when it found nothing.
    EXPECT_THAT(SectionLines(sdp, "video"), ::testing::Contains("a=end-of-candidates"));
  }
}

TEST(DescriptionWriter, AnIpv6HostCandidateIsTheDefaultOnlyWithoutAnIpv4One) {
  // With an IPv6 host and a relay candidate but no IPv4 host, the IPv6 host's address and port
  // fill the m-line and c-line, written as IP6.
  const std::string sdp = test::MakeOurOffer(false, {test::kHostV6, test::kRelay}).generateSdp();
  EXPECT_THAT(sdp, HasSubstr("\r\nm=video 50004 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP6 fd00::1\r\n"));
}

TEST(DescriptionWriter, AudioCodecClockAndChannels) {
  struct Case {
    std::string codec;
    std::string rtpmap;
  };
  // The codec string follows the payload type in the rtpmap line as given, with or without a
  // channel count; a bare audio codec gets no feedback or format lines.
  for (const Case& c : std::vector<Case>{{"mpeg4-generic", "a=rtpmap:97 mpeg4-generic/48000/2"},
                                         {"opus/48000/2", "a=rtpmap:97 opus/48000/2"},
                                         {"L16/44100", "a=rtpmap:97 L16/44100"}}) {
    Description description(Type::Offer, Role::ActPass);
    Description::Audio audio;
    audio.addAudioCodec(97, c.codec);
    description.addMedia(audio);
    const std::string sdp = description.generateSdp();
    EXPECT_THAT(sdp, HasSubstr("\r\n" + c.rtpmap + "\r\n")) << c.codec;
    EXPECT_THAT(sdp, Not(HasSubstr("a=rtcp-fb"))) << c.codec;
    EXPECT_THAT(sdp, Not(HasSubstr("a=fmtp"))) << c.codec;
  }
}

TEST(DescriptionReader, OurOfferReadsBackAndWritesTheSameText) {
  // Every field of the sample offer is checked after reading, then the text written back must
  // equal the sample.
  const Description offer(test::OurOfferText(), Type::Offer);
  EXPECT_EQ(offer.typeString(), "offer");
  EXPECT_EQ(offer.role(), Role::ActPass);
  EXPECT_EQ(offer.iceUfrag(), "UfRg");
  EXPECT_EQ(offer.icePwd(), "Pw0123456789abcdefghij");
  ASSERT_TRUE(offer.fingerprint());
  EXPECT_EQ(offer.fingerprint()->algorithm, "sha-256");
  EXPECT_EQ(offer.fingerprint()->value, test::kOurFingerprint);
  ASSERT_EQ(offer.mediaCount(), 2);

  const Description::Media& video = offer.media(0);
  EXPECT_EQ(video.type(), "video");
  EXPECT_EQ(video.mid(), "video");
  EXPECT_EQ(video.direction(), Direction::SendOnly);
  EXPECT_FALSE(video.isRemoved());
  EXPECT_THAT(video.payloadTypes(), ElementsAre(96));
  ASSERT_NE(video.rtpMap(96), nullptr);
  EXPECT_EQ(video.rtpMap(96)->format, "H264");
  EXPECT_EQ(video.rtpMap(96)->clockRate, 90000u);
  // The video rtpmap has no channel part, so encParams is empty; the audio one below has "2".
  EXPECT_EQ(video.rtpMap(96)->encParams, "");
  EXPECT_THAT(video.rtpMap(96)->rtcpFbs, ElementsAre("nack", "nack pli", "goog-remb"));

  const Description::Media& audio = offer.media(1);
  EXPECT_EQ(audio.type(), "audio");
  EXPECT_THAT(audio.payloadTypes(), ElementsAre(97));
  ASSERT_NE(audio.rtpMap(97), nullptr);
  EXPECT_EQ(audio.rtpMap(97)->clockRate, 48000u);
  EXPECT_EQ(audio.rtpMap(97)->encParams, "2");
  EXPECT_THAT(audio.rtpMap(97)->fmtps, ElementsAre(std::string(test::kAacFmtp)));

  // midForSsrc maps an SSRC from the offer to the mid of its section; an SSRC the offer does not
  // list gives nullopt.
  EXPECT_EQ(offer.midForSsrc(0x4C4D4456), "video");
  EXPECT_EQ(offer.midForSsrc(0x4C4D4441), "audio");
  EXPECT_EQ(offer.midForSsrc(1), std::nullopt);
  EXPECT_EQ(offer.candidates().size(), 4u);

  EXPECT_EQ(offer.generateSdp(), test::OurOfferText());
}

TEST(DescriptionAnswer, OurAnswerReceivesOnlyAndTakesTheClientRole) {
  // The session id, ICE credentials, fingerprint and candidate are set by hand so the written
  // answer is fixed text.
  Description answer = MakeAnswer(Description(test::OurOfferText(), Type::Offer));
  answer.setSessionId("42");
  answer.setIceAttributes("AnSw", "AnswerPassword12345678");
  answer.setFingerprint({"sha-256", "0E:4A:BE:11:32:7A:B0:4B:0F:65:61:51:89:59:30:D0:C5:4F:B1:B2:28:E2:09:7D:50:E6:"
                                    "B2:E8:3A:4B:61:3B"});
  answer.addCandidate(Candidate("a=candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host"));

  // Expected: both sections recvonly with setup:active, the ICE credentials repeated in each
  // section, the candidate's address and port on both m-lines, the candidate and end-of-candidates
  // only in the first section, and no ssrc lines.
  EXPECT_EQ(answer.generateSdp(),
            Crlf({
                "v=0",
                "o=rtc 42 0 IN IP4 127.0.0.1",
                "s=-",
                "t=0 0",
                "a=group:BUNDLE video audio",
                "a=group:LS video audio",
                "a=msid-semantic:WMS *",
                "a=ice-options:trickle",
                "a=fingerprint:sha-256 "
                "0E:4A:BE:11:32:7A:B0:4B:0F:65:61:51:89:59:30:D0:C5:4F:B1:B2:28:E2:09:7D:50:E6:B2:E8:3A:4B:61:3B",
                "m=video 40000 UDP/TLS/RTP/SAVPF 96",
                "c=IN IP4 198.18.0.1",
                "a=mid:video",
                "a=recvonly",
                "a=rtcp-mux",
                "a=rtpmap:96 H264/90000",
                "a=rtcp-fb:96 nack",
                "a=rtcp-fb:96 nack pli",
                "a=rtcp-fb:96 goog-remb",
                "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
                "a=setup:active",
                "a=ice-ufrag:AnSw",
                "a=ice-pwd:AnswerPassword12345678",
                "a=candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host",
                "a=end-of-candidates",
                "m=audio 40000 UDP/TLS/RTP/SAVPF 97",
                "c=IN IP4 198.18.0.1",
                "a=mid:audio",
                "a=recvonly",
                "a=rtcp-mux",
                "a=rtpmap:97 mpeg4-generic/48000/2",
                "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                "indexdeltalength=3;config=1190",
                "a=setup:active",
                "a=ice-ufrag:AnSw",
                "a=ice-pwd:AnswerPassword12345678",
            }));

  // The offerer reads it as the client's answer.
  const Description read(answer.generateSdp(), Type::Answer);
  // setup:active, read back in an answer, gives Role::Active.
  EXPECT_EQ(read.role(), Role::Active);
  EXPECT_EQ(read.media(1).direction(), Direction::RecvOnly);
  // The answer lists no SSRC for the section it only receives on.
  EXPECT_TRUE(read.media(0).ssrcs().empty());
}

TEST(DescriptionAnswer, SetupAndDirectionFollowTheOffer) {
  struct Case {
    std::string setup;
    std::string direction;
    std::string answered_setup;
    std::string answered_direction;
  };
  // Each case pairs an offer's setup and direction with the reply: actpass or passive is answered
  // with active, active with passive; sendonly and sendrecv become recvonly, while recvonly and
  // inactive become inactive, since the answer only receives.
  for (const Case& c : std::vector<Case>{{"actpass", "sendonly", "active", "recvonly"},
                                         {"passive", "sendrecv", "active", "recvonly"},
                                         {"active", "recvonly", "passive", "inactive"},
                                         {"actpass", "inactive", "active", "inactive"}}) {
    // Credentials and a 20-byte sha-1 fingerprint sit at session level; only the setup and
    // direction lines change between cases.
    const std::string offer = Crlf({"v=0", "a=ice-ufrag:abcd", "a=ice-pwd:0123456789012345678901",
                                    "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33",
                                    "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=" + c.direction,
                                    "a=setup:" + c.setup, "a=rtpmap:96 H264/90000"});
    const std::string sdp = MakeAnswer(Description(offer, Type::Offer)).generateSdp();
    EXPECT_THAT(sdp, HasSubstr("\r\na=setup:" + c.answered_setup + "\r\n")) << c.setup;
    EXPECT_THAT(sdp, HasSubstr("\r\na=" + c.answered_direction + "\r\n")) << c.direction;
  }
}

TEST(DescriptionAnswer, ApplicationAndRejectedSectionsAreAnsweredWithPortZero) {
  const std::string offer = Crlf({
      "v=0",
      "a=group:BUNDLE data video",
      "a=ice-ufrag:abcd",
      "a=ice-pwd:0123456789012345678901",
      "a=fingerprint:sha-256 " + std::string(test::kOurFingerprint),
      "m=application 9 DTLS/SCTP 5000",
      "a=mid:data",
      "a=sctp-port:5000",
      "m=video 9 UDP/TLS/RTP/SAVPF 96",
      "a=mid:video",
      "a=sendonly",
      "a=rtpmap:96 H264/90000",
      "m=audio 0 UDP/TLS/RTP/SAVPF 97",
      "a=mid:audio",
      "a=rtpmap:97 opus/48000/2",
  });
  // The SCTP port on the m-line is no payload type.
  EXPECT_THAT(Description(offer, Type::Offer).media(0).payloadTypes(), IsEmpty());
  // BUNDLE keeps only the video section; the data section and the port-0 audio section are
  // answered with port 0, a zero-address c-line and their mid, nothing more.
  Description answer = MakeAnswer(Description(offer, Type::Offer));
  answer.addCandidate(Candidate(test::kHostLow));
  const std::string sdp = answer.generateSdp();
  EXPECT_THAT(sdp, HasSubstr("\r\na=group:BUNDLE video\r\n"));
  EXPECT_THAT(SectionLines(sdp, "data"),
              ElementsAre("m=application 0 DTLS/SCTP 5000", "c=IN IP4 0.0.0.0", "a=mid:data"));
  EXPECT_THAT(SectionLines(sdp, "audio"),
              ElementsAre("m=audio 0 UDP/TLS/RTP/SAVPF 97", "c=IN IP4 0.0.0.0", "a=mid:audio"));
  // The candidates go with the first section that carries anything.
  EXPECT_THAT(SectionLines(sdp, "video"), ::testing::Contains(std::string(test::kHostLow)));
}

TEST(DescriptionReader, ChromiumsAnswerLeavesAudioRejected) {
  // In this sample the video section is in use and the audio section is rejected.
  const Description answer(test::ChromiumAnswerText(), Type::Answer);
  EXPECT_EQ(answer.typeString(), "answer");
  EXPECT_EQ(answer.role(), Role::Active);
  // The credentials of the section in use, not those of the rejected one.
  EXPECT_EQ(answer.iceUfrag(), "Xq7b");
  EXPECT_EQ(answer.icePwd(), "l8dQ3vZ0o2fM9yK1pR4sT6uW");
  ASSERT_EQ(answer.mediaCount(), 2);

  const Description::Media& video = answer.media(0);
  EXPECT_FALSE(video.isRemoved());
  EXPECT_EQ(video.direction(), Direction::RecvOnly);
  EXPECT_THAT(video.payloadTypes(), ElementsAre(96));
  ASSERT_NE(video.rtpMap(96), nullptr);
  EXPECT_THAT(video.rtpMap(96)->rtcpFbs, ::testing::Contains("nack pli"));

  const Description::Media& audio = answer.media(1);
  EXPECT_EQ(audio.type(), "audio");
  EXPECT_EQ(audio.mid(), "audio");
  // A rejected section keeps the payload type list of its m-line, but no rtpmap is read for it;
  // its own ufrag is still readable.
  EXPECT_TRUE(audio.isRemoved());
  EXPECT_THAT(audio.payloadTypes(), ElementsAre(0));
  EXPECT_EQ(audio.rtpMap(0), nullptr);
  EXPECT_EQ(audio.iceUfrag(), "Rj2k");

  // One UDP host candidate: the duplicate and the TCP one are left out, the
  // mDNS name is kept aside.
  ASSERT_EQ(answer.candidates().size(), 1u);
  EXPECT_EQ(answer.candidates()[0].address(), "198.18.0.1");
  EXPECT_EQ(answer.candidates()[0].port(), 47539);
  ASSERT_EQ(answer.namedCandidates().size(), 1u);
  EXPECT_TRUE(answer.namedCandidates()[0].isMdnsName());
}

TEST(DescriptionReader, SessionLevelCredentialsAndLineFeedsAlone) {
  // Lines end in LF alone, and credentials, fingerprint and setup sit at session level; the
  // upper-case algorithm name is read as "sha-256", and setup:passive gives Role::Passive.
  const Description offer(
      "v=0\na=ice-ufrag:abcd\na=ice-pwd:0123456789012345678901\na=fingerprint:SHA-256 "
      "f8:a8:8e:a0:e8:7e:80:15:8a:5c:59:d1:c1:35:e6:81:bf:58:22:f9:00:84:1e:f2:a6:5f:ba:39:a2:8f:a1:3b\n"
      "a=setup:passive\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=rtpmap:111 opus/48000\na=candidate:1 1 udp 1 "
      "198.18.0.2 4000 typ host\n",
      Type::Offer);
  EXPECT_EQ(offer.iceUfrag(), "abcd");
  EXPECT_EQ(offer.role(), Role::Passive);
  ASSERT_TRUE(offer.fingerprint());
  EXPECT_EQ(offer.fingerprint()->algorithm, "sha-256");
  EXPECT_EQ(offer.fingerprint()->value, test::kOurFingerprint);
  // A mid-less section is named by its index; no channel count stays empty.
  EXPECT_EQ(offer.media(0).mid(), "0");
  EXPECT_EQ(offer.media(0).rtpMap(111)->encParams, "");
  // The lower-case "udp" transport is accepted.
  EXPECT_EQ(offer.candidates().size(), 1u);
}

TEST(DescriptionReader, FeedbackAndFormatLinesStayWithTheirPayloadType) {
  // The nack line for 96 comes before its rtpmap, the fmtp for 99 names a payload type the m-line
  // does not list, and 98 is listed without any rtpmap.
  std::string sdp = Crlf({
      "v=0",
      "a=ice-ufrag:abcd",
      "a=ice-pwd:0123456789012345678901",
      "a=fingerprint:sha-256 " + std::string(test::kOurFingerprint),
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98",
      "a=rtcp-fb:96 nack",
      "a=rtpmap:96 H264/90000",
      "a=rtpmap:97 VP8/90000",
      "a=rtcp-fb:97 nack pli",
      "a=fmtp:97 max-fs=12288",
      "a=fmtp:99 apt=96",
  });
  // Feedback for every payload type is not copied into each.
  for (int i = 0; i < 1000; ++i) sdp += "a=rtcp-fb:* ccm fir\r\n";
  const Description description(sdp, Type::Offer);
  const Description::Media& video = description.media(0);
  EXPECT_THAT(video.payloadTypes(), ElementsAre(96, 97, 98));
  // Feedback written before its payload type's rtpmap is not kept, and the wildcard lines add
  // nothing to 96 or 97.
  EXPECT_THAT(video.rtpMap(96)->rtcpFbs, IsEmpty());
  EXPECT_THAT(video.rtpMap(97)->rtcpFbs, ElementsAre("nack pli"));
  EXPECT_THAT(video.rtpMap(97)->fmtps, ElementsAre("max-fs=12288"));
  // A listed payload type without an rtpmap stays in payloadTypes but has no rtpMap entry.
  EXPECT_EQ(video.rtpMap(98), nullptr);
}

TEST(DescriptionReader, APayloadTypeListedTwiceIsOneFormat) {
  const std::string sdp = Crlf({
      "v=0",
      "a=ice-ufrag:abcd",
      "a=ice-pwd:0123456789012345678901",
      "a=fingerprint:sha-256 " + std::string(test::kOurFingerprint),
      "m=video 9 UDP/TLS/RTP/SAVPF 96 96",
      "a=rtpmap:96 H264/90000",
      "a=rtcp-fb:96 nack",
  });
  const Description description(sdp, Type::Offer);
  // 96 listed twice gives one entry; writing, reading and writing again must give the same text,
  // so one pass is enough to settle it.
  EXPECT_THAT(description.media(0).payloadTypes(), ElementsAre(96));
  const std::string written = description.generateSdp();
  EXPECT_EQ(Description(written, Type::Offer).generateSdp(), written);
}

TEST(DescriptionReader, CandidatesFromEverySectionEachOnce) {
  // The credentials come after the first m-line and still count; the same host candidate line
  // appears in both sections.
  const std::string offer = Crlf({
      "v=0",
      "m=video 9 UDP/TLS/RTP/SAVPF 96",
      "a=ice-ufrag:abcd",
      "a=ice-pwd:0123456789012345678901",
      "a=fingerprint:sha-256 " + std::string(test::kOurFingerprint),
      "a=candidate:1 1 udp 100 198.18.0.2 4000 typ host",
      "m=audio 9 UDP/TLS/RTP/SAVPF 97",
      "a=candidate:1 1 udp 100 198.18.0.2 4000 typ host",
      "a=candidate:2 1 udp 50 198.18.0.3 4002 typ srflx raddr 198.18.0.2 rport 4000",
  });
  const Description description(offer, Type::Offer);
  // Three candidate lines give two candidates: the repeated host line is kept once.
  ASSERT_EQ(description.candidates().size(), 2u);
  EXPECT_EQ(description.candidates()[1].type(), Candidate::Type::ServerReflexive);
}

TEST(DescriptionReader, RefusesWhatItCannotUse) {
  const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n";
  const std::string fingerprint = "a=fingerprint:sha-256 " + std::string(test::kOurFingerprint) + "\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
  const std::string good = "v=0\r\n" + ice + fingerprint + video;
  // The good offer must be taken, so each case below fails for its one change alone.
  ASSERT_NO_THROW(Description(good, Type::Offer));

  struct Case {
    std::string what;
    std::string sdp;
    Type type = Type::Offer;
  };
  // Each case changes or extends the good offer. The control-character mid is split into two
  // literals so the \x01 escape does not swallow the hex digits d and e. The NUL case passes an
  // explicit length so the std::string keeps the NUL and the text after it. "actpass in an answer"
  // is the one case read as an answer.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"blank lines only", "\r\n\r\n"},
      {"not SDP", "hello world"},
      {"no version first", ice + "v=0\r\n" + fingerprint + video},
      {"a line without '='", good + "garbage\r\n"},
      {"an upper-case key", good + "A=foo\r\n"},
      {"media line too short", good + "m=video 9\r\n"},
      {"port not a number", good + "m=video x UDP/TLS/RTP/SAVPF 96\r\n"},
      {"port too large", good + "m=video 65536 UDP/TLS/RTP/SAVPF 96\r\n"},
      {"payload type not a number", good + "m=video 9 UDP/TLS/RTP/SAVPF h264\r\n"},
      {"payload type above 127", good + "m=video 9 UDP/TLS/RTP/SAVPF 128\r\n"},
      {"negative payload type", good + "m=video 9 UDP/TLS/RTP/SAVPF -1\r\n"},
      {"signed port", good + "m=video +9 UDP/TLS/RTP/SAVPF 96\r\n"},
      {"rtpmap without clock", good + "a=rtpmap:97 opus\r\n"},
      {"rtpmap clock not a number", good + "a=rtpmap:97 opus/fast\r\n"},
      {"ssrc not a number", good + "a=ssrc:x cname:y\r\n"},
      {"malformed candidate", good + "a=candidate:1 1 udp\r\n"},
      {"candidate port too large", good + "a=candidate:1 1 udp 1 198.18.0.2 70000 typ host\r\n"},
      {"no ufrag", "v=0\r\na=ice-pwd:0123456789012345678901\r\n" + fingerprint + video},
      {"no pwd", "v=0\r\na=ice-ufrag:abcd\r\n" + fingerprint + video},
      {"no fingerprint", "v=0\r\n" + ice + video},
      {"unknown digest", "v=0\r\n" + ice + "a=fingerprint:md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n" + video},
      {"short digest", "v=0\r\n" + ice + "a=fingerprint:sha-256 00:11:22\r\n" + video},
      {"digest not hex", "v=0\r\n" + ice + "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:GG\r\n" + video},
      {"setup holdconn", good + "a=setup:holdconn\r\n"},
      {"actpass in an answer", good + "a=setup:actpass\r\n", Type::Answer},
      {"a control character", good + "a=mid:vi\x01" "deo\r\n"},
      {"a NUL in the media line", "v=0\r\n" + ice + fingerprint + std::string("m=vid\0eo 9 UDP/TLS/RTP/SAVPF 96\r\n", 32)},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(Description(c.sdp, c.type), std::invalid_argument) << c.what;
  }
}

// A peer's description is bounded per section; each limit holds at its edge.
TEST(DescriptionReader, RefusesSectionsBeyondTheLimits) {
  // head holds everything the reader needs before the sections; each case body adds only sections.
  const std::string head = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 " +
                           std::string(test::kOurFingerprint) + "\r\n";
  // Format numbers run i % 128, so a count above 128 repeats values; for example the 130th entry
  // is 1.
  const auto formats = [](std::size_t count, const std::string& prefix) {
    std::string line;
    for (std::size_t i = 0; i < count; ++i) line += " " + prefix + std::to_string(i % 128);
    return line;
  };
  const auto repeated = [](std::size_t count, const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += line + "\r\n";
    return text;
  };
  // The SSRCs are distinct, counting up from 1000, so each line adds a new one.
  const auto ssrcs = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "a=ssrc:" + std::to_string(1000 + i) + " cname:x\r\n";
    return text;
  };
  // 36,000 distinct non-numeric formats on an application m-line must be refused.
  std::string unique_formats = "m=application 9 UDP/DTLS/SCTP";
  for (int i = 0; i < 36000; ++i) unique_formats += " f" + std::to_string(i);
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  const std::size_t sections = SdpReader::kMaxSections;
  // The limits come from SdpReader itself, so the edge cases follow them if they change.
  const std::size_t lines = SdpReader::kMaxLinesPerSection;

  struct Case {
    std::string what;
    std::string body;
    bool taken;
  };
  // The line count includes the m-line: one m-line plus lines - 1 attributes is taken, and one
  // attribute more is refused. Two sections each at the limit are taken, so the bound is per
  // section.
  const std::vector<Case> cases = {
      {"36,000 distinct formats", unique_formats + "\r\n", false},
      {"the most formats", "m=video 9 UDP/TLS/RTP/SAVPF" + formats(SdpReader::kMaxFormats, "") + "\r\n", true},
      {"a format more", "m=video 9 UDP/TLS/RTP/SAVPF" + formats(SdpReader::kMaxFormats + 1, "") + "\r\n", false},
      {"the most sections", repeated(sections, "m=video 9 UDP/TLS/RTP/SAVPF 96"), true},
      {"a section more", repeated(sections + 1, "m=video 9 UDP/TLS/RTP/SAVPF 96"), false},
      {"the most lines in a section", video + repeated(lines - 1, "a=extmap-allow-mixed"), true},
      {"a line more", video + repeated(lines, "a=extmap-allow-mixed"), false},
      {"as many lines in each of two sections", video + repeated(lines - 1, "a=x") + video + repeated(lines - 1, "a=x"),
       true},
      {"the most SSRCs in a section", video + ssrcs(SdpReader::kMaxSsrcsPerSection), true},
      {"an SSRC more", video + ssrcs(SdpReader::kMaxSsrcsPerSection + 1), false},
  };
  for (const Case& c : cases) {
    if (c.taken) {
      EXPECT_NO_THROW(Description(head + c.body, Type::Answer)) << c.what;
    } else {
      EXPECT_THROW(Description(head + c.body, Type::Answer), std::invalid_argument) << c.what;
    }
  }
}

TEST(DescriptionReader, CredentialsOfARejectedFirstSectionAreNotUsed) {
  // A rejected (port 0) audio section comes first, with its own credentials and setup:actpass.
  const std::string sdp = Crlf({
      "v=0",
      "a=fingerprint:sha-256 " + std::string(test::kOurFingerprint),
      "m=audio 0 UDP/TLS/RTP/SAVPF 0",
      "a=ice-ufrag:gone",
      "a=ice-pwd:0123456789012345678901",
      "a=setup:actpass",
      "m=video 9 UDP/TLS/RTP/SAVPF 96",
      "a=ice-ufrag:used",
      "a=ice-pwd:abcdefghijabcdefghijab",
      "a=setup:passive",
  });
  const Description answer(sdp, Type::Answer);
  // The ufrag and role come from the video section; actpass in the rejected section does not
  // throw, though an answer's actpass is refused otherwise.
  EXPECT_EQ(answer.iceUfrag(), "used");
  EXPECT_EQ(answer.role(), Role::Passive);
}

TEST(Candidate, ReadsTheFieldsIceNeeds) {
  struct Case {
    std::string text;
    Candidate::Type type;
    Candidate::TransportType transport;
    Candidate::Family family;
    std::string address;
    std::uint16_t port;
  };
  // The cases cover lines with and without "a=", a trailing CR, upper- and lower-case transport,
  // IPv6, TCP and a .local name. An unknown type reads as Type::Unknown rather than throwing.
  const std::vector<Case> cases = {
      {"a=candidate:1 1 UDP 2015363327 198.18.0.1 50000 typ host", Candidate::Type::Host,
       Candidate::TransportType::Udp, Candidate::Family::Ipv4, "198.18.0.1", 50000},
      {"candidate:9 1 udp 1677729535 203.0.113.7 61234 typ srflx raddr 0.0.0.0 rport 0 generation 0\r",
       Candidate::Type::ServerReflexive, Candidate::TransportType::Udp, Candidate::Family::Ipv4, "203.0.113.7",
       61234},
      {"candidate:7 1 udp 1853824767 198.18.0.5 5000 typ prflx", Candidate::Type::PeerReflexive,
       Candidate::TransportType::Udp, Candidate::Family::Ipv4, "198.18.0.5", 5000},
      {"a=candidate:4 1 UDP 503316991 2001:db8::9 61000 typ relay raddr 198.18.0.1 rport 50000",
       Candidate::Type::Relayed, Candidate::TransportType::Udp, Candidate::Family::Ipv6, "2001:db8::9", 61000},
      {"a=candidate:3 1 tcp 1518280447 198.18.0.1 9 typ host tcptype active", Candidate::Type::Host,
       Candidate::TransportType::Tcp, Candidate::Family::Ipv4, "198.18.0.1", 9},
      {"a=candidate:5 1 udp 2122194687 abc.local 53544 typ host", Candidate::Type::Host,
       Candidate::TransportType::Udp, Candidate::Family::Name, "abc.local", 53544},
      {"a=candidate:6 1 udp 1 198.18.0.1 1 typ carrier-pigeon", Candidate::Type::Unknown,
       Candidate::TransportType::Udp, Candidate::Family::Ipv4, "198.18.0.1", 1},
  };
  for (const Case& c : cases) {
    const Candidate candidate(c.text);
    EXPECT_EQ(candidate.type(), c.type) << c.text;
    EXPECT_EQ(candidate.transportType(), c.transport) << c.text;
    EXPECT_EQ(candidate.family(), c.family) << c.text;
    EXPECT_EQ(candidate.address(), c.address) << c.text;
    EXPECT_EQ(candidate.port(), c.port) << c.text;
    // candidate() drops the "a=" prefix and sdpLine() drops the trailing CR.
    EXPECT_TRUE(candidate.candidate().starts_with("candidate:")) << c.text;
    EXPECT_FALSE(candidate.sdpLine().ends_with('\r')) << c.text;
  }
  // The .local check ignores case; an ordinary host name is not an mDNS name.
  EXPECT_TRUE(Candidate("a=candidate:5 1 udp 1 Host-1.LOCAL 1 typ host").isMdnsName());
  EXPECT_FALSE(Candidate("a=candidate:5 1 udp 1 turn.example.org 1 typ host").isMdnsName());

  // Refused: empty text, no fields, "type" in place of "typ", another attribute, a non-numeric
  // component, a negative priority and no type at all.
  for (const std::string bad : {"", "a=candidate:", "candidate:1 1 udp 1 198.18.0.1 1 type host",
                                "a=ice-ufrag:abcd", "candidate:1 x udp 1 198.18.0.1 1 typ host",
                                "candidate:1 1 udp -1 198.18.0.1 1 typ host", "candidate:1 1 udp 1 198.18.0.1 1"}) {
    EXPECT_THROW(Candidate{bad}, std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace lomund::rtc
