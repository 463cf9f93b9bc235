// Peer links in pairs inside the test namespace: SDP handed over directly.
#include "lomund/rtcp_sender_report.h"
#include "lomund/transport/peer_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lomund/log.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/test_namespace.h"
#include "lomund/transport/rtp_ids.h"
#include "lomund/utf.h"
#include "peer_link_parts.h"

namespace lomund::transport {
namespace {

using namespace std::chrono_literals;
using test::LinkEvents;
using test::LinkPair;
using test::MakeRtpPacket;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits on CRLF only. A last fragment without CRLF is kept with a "<no CRLF>" marker, so a
// description whose final line lacks its terminator fails the exact comparison. An empty string
// gives no lines.
std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < sdp.size()) {
    const std::size_t end = sdp.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(sdp.substr(at) + "<no CRLF>");
      break;
    }
    lines.push_back(sdp.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The offer with what changes from run to run masked.
std::string Masked(const std::string& sdp) {
  std::string text;
  for (std::string line : Lines(sdp)) {
    // Each pattern matches only a whole line of the expected shape: the session id, a 4-character
    // ufrag, a 22-character password, a 32-byte fingerprint and host candidates on 198.18.0.1. A
    // value of another length stays unmasked and shows in the diff.
    line = std::regex_replace(line, std::regex("^o=rtc \\d+ 0"), "o=rtc ID 0");
    line = std::regex_replace(line, std::regex("^a=ice-ufrag:.{4}$"), "a=ice-ufrag:UFRAG");
    line = std::regex_replace(line, std::regex("^a=ice-pwd:.{22}$"), "a=ice-pwd:PWD");
    line = std::regex_replace(line, std::regex("^a=fingerprint:sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}$"),
                              "a=fingerprint:sha-256 FP");
    line = std::regex_replace(line, std::regex("^a=candidate:.* 198\\.18\\.0\\.1 \\d+ typ host$"), "a=candidate:HOST");
    // Ports change from run to run; the port of every m= line is replaced and the media kind is
    // kept.
    line = std::regex_replace(line, std::regex("^(m=\\w+) \\d+ "), "$1 PORT ");
    // Lines are rejoined with LF alone, so the expected text can be written without CRLF.
    text += line + "\n";
  }
  return text;
}

class PeerLinkTest : public ::testing::Test {
 protected:
  // Every test of this fixture goes through the namespace check first, including those of
  // PeerLinkLogTest, which inherits this SetUp.
  void SetUp() override { LOMUND_REQUIRE_TEST_NAMESPACE(); }
};

TEST_F(PeerLinkTest, OfferIsCompleteAndAnswerIsRecvonlyActive) {
  LinkPair pair;
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  // The whole offer is compared after masking, so an added, dropped or reordered attribute fails
  // here. It expects a single host candidate and end-of-candidates in the video section only, and
  // both sections sendonly with setup:actpass.
  EXPECT_EQ(Masked(pair.offerer_events.local_description),
            "v=0\n"
            "o=rtc ID 0 IN IP4 127.0.0.1\n"
            "s=-\n"
            "t=0 0\n"
            "a=group:BUNDLE video audio\n"
            "a=group:LS video audio\n"
            "a=msid-semantic:WMS *\n"
            "a=ice-options:trickle\n"
            "a=fingerprint:sha-256 FP\n"
            "m=video PORT UDP/TLS/RTP/SAVPF 96\n"
            "c=IN IP4 198.18.0.1\n"
            "a=mid:video\n"
            "a=sendonly\n"
            "a=ssrc:1280132182 cname:lomund-video\n"
            "a=rtcp-mux\n"
            "a=rtpmap:96 H264/90000\n"
            "a=rtcp-fb:96 nack\n"
            "a=rtcp-fb:96 nack pli\n"
            "a=rtcp-fb:96 goog-remb\n"
            "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1\n"
            "a=setup:actpass\n"
            "a=ice-ufrag:UFRAG\n"
            "a=ice-pwd:PWD\n"
            "a=candidate:HOST\n"
            "a=end-of-candidates\n"
            "m=audio PORT UDP/TLS/RTP/SAVPF 97\n"
            "c=IN IP4 198.18.0.1\n"
            "a=mid:audio\n"
            "a=sendonly\n"
            "a=ssrc:1280132161 cname:lomund-audio\n"
            "a=rtcp-mux\n"
            "a=rtpmap:97 mpeg4-generic/48000/2\n"
            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
            "config=1190\n"
            "a=setup:actpass\n"
            "a=ice-ufrag:UFRAG\n"
            "a=ice-pwd:PWD\n");
  // Exactly one candidate: the offer carries only the single host address.
  EXPECT_EQ(CountCandidates(pair.offerer_events.local_description), 1u);

  const std::string answer = pair.answerer_events.local_description;
  const std::vector<std::string> lines = Lines(answer);
  // The answer must place its candidates in the video section, before the audio section's mid
  // line, and both of its sections must be recvonly with setup:active.
  const auto audio_at = std::find(lines.begin(), lines.end(), "a=mid:audio");
  const auto video_at = std::find(lines.begin(), lines.end(), "a=mid:video");
  const auto first_candidate =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("a=candidate:"); });
  ASSERT_NE(audio_at, lines.end());
  ASSERT_NE(first_candidate, lines.end());
  EXPECT_LT(video_at, first_candidate);
  EXPECT_LT(first_candidate, audio_at) << "candidates go in the first section";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a=recvonly"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a=setup:active"), 2);
  // The answer declares no SSRC, since the answerer sends no media. It repeats the offered AAC
  // format, which both links then report as the remote audio format.
  EXPECT_THAT(answer, Not(HasSubstr("a=ssrc:")));
  EXPECT_THAT(answer, HasSubstr("a=rtpmap:97 mpeg4-generic/48000/2\r\n"));
  EXPECT_EQ(pair.offerer->RemoteAudioRate(), 48000u);
  EXPECT_EQ(pair.offerer->RemoteAudioChannels(), 2u);
  EXPECT_EQ(pair.answerer->RemoteAudioRate(), 48000u);
  EXPECT_EQ(pair.answerer->RemoteAudioChannels(), 2u);

  // A callback set after gathering gets the stored description at once.
  std::string late;
  // Registered after gathering, the callback must be called at once with the stored description,
  // because late is checked on the next line without waiting.
  pair.offerer->OnLocalDescription([&](const std::string& sdp) { late = sdp; });
  EXPECT_EQ(late, pair.offerer_events.local_description);
}

TEST_F(PeerLinkTest, PacketsArriveUnchangedOnTheirOwnTrack) {
  LinkPair pair;
  const auto early = MakeRtpPacket(1, kVideoSsrc, 100);
  // A send before the link is connected returns false.
  EXPECT_FALSE(test::SendVideoPacket(*pair.offerer, early)) << "nothing goes out before the link is connected";
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  // Empty packets are refused on both tracks, and the answerer, which only receives, refuses to
  // send video.
  EXPECT_FALSE(test::SendVideoPacket(*pair.offerer, {}));
  EXPECT_FALSE(test::SendAudioPacket(*pair.offerer, {}));
  EXPECT_FALSE(test::SendVideoPacket(*pair.answerer, early)) << "the answerer sends no media";

  std::vector<std::vector<std::uint8_t>> video;
  std::vector<std::vector<std::uint8_t>> audio;
  // Video sequence numbers start at 65500, so they wrap past 65535 at i = 36. Sizes 12 + (i * 97)
  // % 1189 run from 12 to 1200 bytes, a bare header among them. Audio goes with every third
  // packet, 20 in all.
  for (std::uint16_t i = 0; i < 60; ++i) {
    video.push_back(MakeRtpPacket(static_cast<std::uint16_t>(65500 + i), kVideoSsrc, 12 + (i * 97) % 1189));
    ASSERT_TRUE(test::SendVideoPacket(*pair.offerer, video.back()));
    if (i % 3 == 0) {
      audio.push_back(MakeRtpPacket(i, kAudioSsrc, 12 + i * 5, kAudioPayloadType));
      ASSERT_TRUE(test::SendAudioPacket(*pair.offerer, audio.back()));
    }
  }
  // Waits until at least as many packets have arrived as were sent, then requires exact equality,
  // so a duplicate, a change or a reordering each fails.
  ASSERT_TRUE(pair.answerer_events.WaitFor(
      [&](const LinkEvents& e) { return e.video.size() >= video.size() && e.audio.size() >= audio.size(); }));
  EXPECT_EQ(pair.answerer_events.video, video);
  EXPECT_EQ(pair.answerer_events.audio, audio);

  // The sharer's RTCP, each track's on its own track, reaches the viewer's
  // owner once, never its media callbacks.
  const std::vector<std::vector<std::uint8_t>> reports = {
      lomund::BuildSenderReport({kVideoSsrc, 0xEC00000000000000ull, 123456, 60, 4000}, "lomund-video"),
      lomund::BuildSenderReport({kAudioSsrc, 0xEC00000000000000ull, 65432, 20, 900}, "lomund-audio")};
  // One sender report per track, sent with SendRtcp rather than the media sends.
  for (const auto& report : reports) ASSERT_TRUE(pair.offerer->SendRtcp(report));
  // Once both reports have arrived, the media counts must be unchanged, which shows the RTCP did
  // not reach the media callbacks.
  ASSERT_TRUE(pair.answerer_events.WaitFor([](const LinkEvents& e) { return e.rtcp.size() >= 2; }));
  EXPECT_EQ(pair.answerer_events.rtcp, reports);
  EXPECT_EQ(pair.answerer_events.video.size(), video.size());
  EXPECT_EQ(pair.answerer_events.audio.size(), audio.size());
}

TEST_F(PeerLinkTest, UnitsSentTogetherArriveUnchangedOnTheirOwnTrack) {
  LinkPair pair;
  const std::vector<std::uint8_t> early = MakeRtpPacket(1, kVideoSsrc, 100);
  // SendVideoPackets returns the number of packets that went out, zero before connection.
  EXPECT_EQ(pair.offerer->SendVideoPackets(std::vector<PacketView>{early}), 0u) << "not connected yet";
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();

  std::vector<std::vector<std::uint8_t>> video;
  for (std::uint16_t i = 0; i < 40; ++i) {
    // Forty packets from 65520, so the numbers wrap past 65535 at i = 16. All are 1200 bytes
    // except the last at 345, like one unit cut into packets.
    video.push_back(MakeRtpPacket(static_cast<std::uint16_t>(65520 + i), kVideoSsrc, i < 39 ? 1200 : 345));
  }
  const std::vector<std::vector<std::uint8_t>> audio = {MakeRtpPacket(7, kAudioSsrc, 300, kAudioPayloadType)};
  const std::vector<PacketView> video_views(video.begin(), video.end());
  const std::vector<PacketView> audio_views(audio.begin(), audio.end());
  EXPECT_EQ(pair.offerer->SendVideoPackets(video_views), video.size());
  EXPECT_EQ(pair.offerer->SendAudioPackets(audio_views), audio.size());
  ASSERT_TRUE(pair.answerer_events.WaitFor(
      [&](const LinkEvents& e) { return e.video.size() >= video.size() && e.audio.size() >= audio.size(); }));
  EXPECT_EQ(pair.answerer_events.video, video);
  EXPECT_EQ(pair.answerer_events.audio, audio);
}

TEST_F(PeerLinkTest, KeyframeRequestOfTheAnswererReachesTheOfferer) {
  LinkPair pair;
  // A keyframe request fails before connection. After it, only the answerer, which receives video,
  // may ask, and the offerer must see exactly one request.
  EXPECT_FALSE(pair.answerer->RequestKeyframe());
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  EXPECT_FALSE(pair.offerer->RequestKeyframe()) << "the offerer receives no video";
  ASSERT_TRUE(pair.answerer->RequestKeyframe());
  ASSERT_TRUE(pair.offerer_events.WaitFor([](const LinkEvents& e) { return e.keyframe_requests == 1; }, 5s));
}

TEST_F(PeerLinkTest, ClosingOneSideFailsTheOtherAndSilencesItsOwnCallbacks) {
  // Runs both ways: each side closes in turn, and the other side must reach failed within 2
  // seconds.
  for (const bool close_offerer : {true, false}) {
    SCOPED_TRACE(close_offerer ? "offerer closes" : "answerer closes");
    LinkPair pair;
    ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
    PeerLink& closing = close_offerer ? *pair.offerer : *pair.answerer;
    LinkEvents& closing_events = close_offerer ? pair.offerer_events : pair.answerer_events;
    LinkEvents& other_events = close_offerer ? pair.answerer_events : pair.offerer_events;
    std::size_t states_at_close = 0;
    // Takes a snapshot of how many state changes the closing side has seen, using WaitFor with a
    // predicate that returns true at once, the way every snapshot of the events is taken here.
    closing_events.WaitFor([&](const LinkEvents& e) {
      states_at_close = e.states.size();
      return true;
    });

    // The state must be closed as soon as Close returns, and a second Close must not throw.
    closing.Close();
    EXPECT_EQ(closing.State(), PeerState::closed);
    closing.Close();
    EXPECT_TRUE(other_events.WaitForState(PeerState::failed, 2s));
    // The other side keeps asking and sending; none of it reaches a closed link.
    if (close_offerer) {
      pair.answerer->RequestKeyframe();
    } else {
      test::SendVideoPacket(*pair.offerer, MakeRtpPacket(1, kVideoSsrc, 200));
    }
    // Gives any stray callback 200 ms to arrive. The closing side must then show no new state and
    // no keyframe request.
    std::this_thread::sleep_for(200ms);
    closing_events.WaitFor([&](const LinkEvents& e) {
      EXPECT_EQ(e.states.size(), states_at_close);
      EXPECT_EQ(e.keyframe_requests, 0);
      return true;
    });
  }
}

TEST_F(PeerLinkTest, AnUnansweredOfferDoesNotConnectAndASecondOfferIsRefused) {
  // Built with false as its last argument. The test hands the descriptions over itself and expects
  // the offerer to stay connecting.
  LinkPair pair(test::DefaultTrackSetup(), {}, {}, false);
  ASSERT_TRUE(pair.offerer_events.WaitFor([](const LinkEvents& e) { return !e.local_description.empty(); }));
  const std::string offer = pair.offerer_events.local_description;
  // The answerer takes the offer once and throws on a repeat. The offerer throws on text that is
  // no answer and, never answered, is still connecting.
  pair.answerer->SetRemoteDescription(offer);
  EXPECT_THROW(pair.answerer->SetRemoteDescription(offer), std::exception);
  EXPECT_THROW(pair.offerer->SetRemoteDescription("v=0\r\nnot an answer"), std::exception);
  EXPECT_EQ(pair.offerer->State(), PeerState::connecting);
}

// A viewer's answer listing 36,000 formats is refused at once, and only its
// own link is touched: another viewer's link carries on.
TEST_F(PeerLinkTest, AnOversizedAnswerIsRefusedAndOtherLinksCarryOn) {
  LinkPair pair;
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  test::OfferingLink hostile = test::MakeOfferingLink();
  ASSERT_FALSE(hostile.offer.empty());
  std::string answer;
  pair.answerer_events.WaitFor([&](const LinkEvents& e) {
    answer = e.local_description;
    return true;
  });
  // An extra application section listing 36,000 formats is added to a real answer. The fresh
  // offering link must throw invalid_argument and stay connecting, while the pair already
  // connected still delivers a packet.
  answer += "m=application 9 UDP/DTLS/SCTP";
  for (int i = 0; i < 36000; ++i) answer += " f" + std::to_string(i);
  answer += "\r\n";
  EXPECT_THROW(hostile.link->SetRemoteDescription(answer), std::invalid_argument);
  EXPECT_EQ(hostile.link->State(), PeerState::connecting);

  ASSERT_TRUE(test::SendVideoPacket(*pair.offerer, MakeRtpPacket(1, kVideoSsrc, 100)));
  ASSERT_TRUE(pair.answerer_events.WaitFor([](const LinkEvents& e) { return e.video.size() == 1; }, 5s));
  EXPECT_EQ(pair.offerer->State(), PeerState::connected);
}

// An owner's callback that throws on the links' thread fails its own link,
// logged once; the program and every other link go on.
TEST_F(PeerLinkTest, ACallbackThatThrowsFailsOnlyItsOwnLink) {
  // Logging is set up once, before the loop; each pass counts warnings in its own LogCapture.
  InitialiseTransportLogging();
  // Each pass sets up a bad pair and a good pair. The bad side's callback throws, so the bad link
  // must reach failed, while the good pair must still carry video and a keyframe request.
  for (const bool keyframe : {true, false}) {
    SCOPED_TRACE(keyframe ? "the offerer's keyframe request throws" : "the answerer's video packet throws");
    test::LogCapture log(LogLevel::Warn);
    LinkPair bad;
    LinkPair good;
    ASSERT_TRUE(bad.WaitConnected()) << bad.HandoverError();
    ASSERT_TRUE(good.WaitConnected()) << good.HandoverError();
    if (keyframe) {
      bad.offerer->OnKeyframeRequest([] { throw std::runtime_error("owner bug"); });
    } else {
      bad.answerer->OnVideoPacket([](PacketView) { throw std::runtime_error("owner bug"); });
    }
    for (std::uint16_t i = 0; i < 2; ++i) {
      if (keyframe) {
        bad.answerer->RequestKeyframe();
      } else {
        test::SendVideoPacket(*bad.offerer, MakeRtpPacket(i, kVideoSsrc, 100));
      }
    }
    EXPECT_TRUE((keyframe ? bad.offerer_events : bad.answerer_events).WaitForState(PeerState::failed, 5s));

    ASSERT_TRUE(test::SendVideoPacket(*good.offerer, MakeRtpPacket(7, kVideoSsrc, 100)));
    ASSERT_TRUE(good.answerer_events.WaitFor([](const LinkEvents& e) { return e.video.size() == 1; }, 5s));
    ASSERT_TRUE(good.answerer->RequestKeyframe());
    ASSERT_TRUE(good.offerer_events.WaitFor([](const LinkEvents& e) { return e.keyframe_requests == 1; }, 5s));
    EXPECT_EQ(good.offerer->State(), PeerState::connected);
    // Two events were sent to the bad link, yet exactly one "a callback threw" line is expected.
    EXPECT_EQ(log.Count("a callback threw"), 1) << log.text();
  }
}

TEST_F(PeerLinkTest, VideoOnlyShareLeavesAudioFalse) {
  // With audio off in the setup, the offer must have no audio section and audio sends must fail,
  // while video still goes.
  test::LinkPair pair([] {
    TrackSetup setup = test::DefaultTrackSetup();
    setup.hasAudio = false;
    return setup;
  }());
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  EXPECT_THAT(pair.offerer_events.local_description, Not(HasSubstr("m=audio")));
  EXPECT_FALSE(test::SendAudioPacket(*pair.offerer, MakeRtpPacket(1, kAudioSsrc, 100, kAudioPayloadType)));
  EXPECT_TRUE(test::SendVideoPacket(*pair.offerer, MakeRtpPacket(1, kVideoSsrc, 100)));
}

// Debian's Chromium 156 answering our offer: BUNDLE video only, audio rejected
// with payload type 0 and credentials of its own.
constexpr char kChromiumAnswer[] =
    "v=0\r\no=- 5875911720403263971 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video\r\n"
    "a=msid-semantic: WMS\r\nm=video 58874 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 198.18.0.1\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:838203876 1 udp 2113937151 198.18.0.1 58874 typ host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:Y4L3\r\na=ice-pwd:FZ72aSpsOZ9fHHG9UjX4vfbc\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "CC:2C:2E:5A:F7:CC:4D:42:FD:CB:E1:E8:29:FB:E6:8B:25:32:03:96:7F:43:42:68:4D:08:03:3F:2C:DF:74:EB\r\n"
    "a=setup:active\r\na=mid:video\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:g8k5\r\na=ice-pwd:ztulVmoBEoxDuNKNb439EO+/\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "CC:2C:2E:5A:F7:CC:4D:42:FD:CB:E1:E8:29:FB:E6:8B:25:32:03:96:7F:43:42:68:4D:08:03:3F:2C:DF:74:EB\r\n"
    "a=setup:active\r\na=mid:audio\r\na=recvonly\r\na=rtcp-mux\r\n";

// The offer is made at 44100 Hz mono. kChromiumAnswer rejects audio with port 0 and no rtpmap, so
// the link must keep the offered rate and channel count and refuse audio packets.
TEST_F(PeerLinkTest, ChromiumsAnswerIsTakenAndKeepsTheOfferedAudioFormat) {
  TrackSetup setup = test::DefaultTrackSetup();
  setup.sampleRate = 44100;
  setup.channels = 1;
  LinkPair pair(setup, {}, {}, false);
  ASSERT_TRUE(pair.offerer_events.WaitFor([](const LinkEvents& e) { return !e.local_description.empty(); }));
  pair.offerer->SetRemoteDescription(kChromiumAnswer);
  EXPECT_EQ(pair.offerer->RemoteAudioRate(), 44100u);
  EXPECT_EQ(pair.offerer->RemoteAudioChannels(), 1u);
  EXPECT_FALSE(test::SendAudioPacket(*pair.offerer, MakeRtpPacket(1, kAudioSsrc, 100, kAudioPayloadType)));
}

TEST_F(PeerLinkTest, ServerNamesAreResolvedAndAnUnansweringStunServerOnlyDelaysTheOffer) {
  PeerConfig config;
  // Nothing listens there: the binding requests go unanswered.
  config.servers = {{"stun:localhost:9", "", ""}};
  LinkPair pair(test::DefaultTrackSetup(), config, {});
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  // Still exactly one candidate: the unanswered STUN server adds none, and the pair connects on
  // its host candidate.
  EXPECT_EQ(CountCandidates(pair.offerer_events.local_description), 1u);
}

class PeerLinkLogTest : public PeerLinkTest {
 protected:
  // Sets the level to Info, opens link.log in the fixture's directory, runs the body, puts the
  // previous level back and returns the file's text. An ASSERT that fails inside run returns only
  // from run, so the level is still put back.
  std::string LogOf(const std::function<void()>& run) {
    const auto path = dir_ / "link.log";
    const LogLevel before = CurrentLogLevel();
    SetLogLevel(LogLevel::Info);
    EXPECT_TRUE(OpenLogFile(Utf8ToWide(path.string())));
    run();
    SetLogLevel(before);
    return test::ReadFile(path);
  }

  test::TempDir dir_;
};

// Policy 1 is host only, 2 relay only and 0 all, as the expected "ice policy=host" line and the
// TURN tests show.
TEST_F(PeerLinkLogTest, ServersAreLoggedWithoutSecretsAndHostPolicyUsesNone) {
  PeerConfig host_only;
  host_only.policy = 1;
  host_only.servers = {{"turn:198.18.0.1:3478", "u", "hunter2"}};
  PeerConfig listed;
  // The listed offerer combines a plain TURN entry, credentials inside a URL, a TLS TURN entry and
  // a STUN URL that cannot be parsed, and each of these must be logged in its own way.
  listed.servers = {{"turn:198.18.0.1:3478", "u", "hunter2"},
                    {"turn:v:pass5678@198.18.0.1:3478?transport=tcp", "", ""},
                    {"turns:198.18.0.1:5349", "u", "hunter2"},
                    {"stun:[bad", "", ""}};
  std::string host_sdp;
  const std::string log = LogOf([&] {
    LinkPair pair(test::DefaultTrackSetup(), host_only, host_only);
    ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
    host_sdp = pair.offerer_events.local_description;
    // Created only so that it logs its servers, then closed at once; it never connects.
    auto offerer = CreateOfferer(listed, test::DefaultTrackSetup());
    offerer->Close();
  });
  EXPECT_THAT(log, HasSubstr("ice policy=host"));
  EXPECT_THAT(log, HasSubstr("ice server turn:198.18.0.1:3478 (as u)"));
  EXPECT_THAT(log, HasSubstr("ice server turn:198.18.0.1:3478?transport=tcp"));
  EXPECT_THAT(log, HasSubstr("ignoring ice server turns:198.18.0.1:5349 (as u): TURN over TLS is not supported"));
  EXPECT_THAT(log, HasSubstr("ignoring ice server stun:[bad: "));
  EXPECT_THAT(log, HasSubstr("connected host -> host"));
  // No password may appear anywhere in the log, and neither may the "v:" user prefix taken from
  // the URL.
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  EXPECT_THAT(log, Not(HasSubstr("pass5678")));
  EXPECT_THAT(log, Not(HasSubstr("v:")));
  // Only the listed offerer logs servers: the host-only links use none.
  std::istringstream lines(log);
  int server_lines = 0;
  // Counts lines that name a TURN server. The listed offerer's two accepted entries give 2. The
  // turns entry is logged as "ice server turns:" and does not match, and the host-only pair adds
  // nothing.
  for (std::string line; std::getline(lines, line);) server_lines += line.find("ice server turn:") != std::string::npos;
  EXPECT_EQ(server_lines, 2);
  EXPECT_THAT(host_sdp, Not(HasSubstr("typ relay")));
}

TEST_F(PeerLinkTest, RelayPolicyWithoutServerOffersNoCandidate) {
  PeerConfig relay;
  relay.policy = 2;
  LinkPair pair(test::DefaultTrackSetup(), relay, {}, false);
  ASSERT_TRUE(pair.offerer_events.WaitFor([](const LinkEvents& e) { return !e.local_description.empty(); }));
  const std::string offer = pair.offerer_events.local_description;
  EXPECT_EQ(CountCandidates(offer), 0u);
  EXPECT_THAT(offer, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"));
  EXPECT_THAT(offer, HasSubstr("a=end-of-candidates\r\n"));
}

}  // namespace
}  // namespace lomund::transport
