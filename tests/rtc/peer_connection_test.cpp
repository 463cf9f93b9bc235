// Our offering peer connection against a bare transport standing in for the
// viewer, which can send any RTCP, replay packets and send garbage.
#include "lomund/rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "bare_transport.h"
#include "ice_agent.h"
#include "inbound_ssrcs.h"
#include "lomund/rtc/pli_handler.h"
#include "lomund/rtc/rtcp_nack_responder.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/send_calls.h"
#include "lomund/test/test_namespace.h"
#include "peer_transport.h"
#include "sdp_samples.h"

namespace lomund::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::lomund::test::MakeRtpPacket;

constexpr std::uint32_t kVideo = 0x4C4D4456;
constexpr std::uint32_t kAudio = 0x4C4D4441;
constexpr std::uint32_t kViewer = 0x11223344;

void Put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A compound of a receiver report and a generic NACK for one PID and its BLP.
Bytes ReportAndNack(std::uint32_t media, std::uint16_t pid, std::uint16_t blp) {
  Bytes compound = {0x80, 201, 0, 1};
  Put32(compound, kViewer);
  compound.insert(compound.end(), {0x81, 205, 0, 3});
  Put32(compound, kViewer);
  Put32(compound, media);
  Put32(compound, static_cast<std::uint32_t>(pid) << 16 | blp);
  return compound;
}

Bytes Pli(std::uint32_t media, std::uint32_t sender = kViewer) {
  Bytes packet = {0x81, 206, 0, 2};
  Put32(packet, sender);
  Put32(packet, media);
  return packet;
}

// Everything the viewer stand-in and the offerer's handlers saw.
struct Seen : Watched {
  std::vector<Bytes> rtp;
  int keyframe_requests = 0;
  bool viewer_connected = false;
  PeerConnection::State offerer_state = PeerConnection::State::New;
};

class OffererAgainstBareViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    LOMUND_REQUIRE_TEST_NAMESPACE();
    offerer_.onStateChange([this](PeerConnection::State state) { seen_.Note([&] { seen_.offerer_state = state; }); });
    Description::Video video("video", Description::Direction::SendOnly);
    video.addH264Codec(96);
    video.addSSRC(kVideo, std::string("lomund-video"));
    video_ = offerer_.addTrack(video);
    Description::Audio audio("audio", Description::Direction::SendOnly);
    audio.addAudioCodec(97, "mpeg4-generic", std::string("config=1190"));
    audio.addSSRC(kAudio, std::string("lomund-audio"));
    audio_ = offerer_.addTrack(audio);
    video_->chainMediaHandler(std::make_shared<RtcpNackResponder>(512));
    video_->chainMediaHandler(std::make_shared<PliHandler>([this] { seen_.Note([&] { ++seen_.keyframe_requests; }); }));
    audio_->chainMediaHandler(std::make_shared<RtcpNackResponder>(512));
    offerer_.setLocalDescription();

    TransportEvents events;
    events.gathered = [this] { seen_.Note([] {}); };
    events.state = [this](TransportState state) {
      seen_.Note([&] { seen_.viewer_connected = state == TransportState::Connected; });
    };
    events.rtp = [this](std::span<const std::uint8_t> packet) {
      seen_.Note([&] { seen_.rtp.emplace_back(packet.begin(), packet.end()); });
    };
    viewer_ = PeerTransport::Create({}, std::move(events));
    viewer_->Start(false);

    ASSERT_TRUE(seen_.WaitFor([&] { return offerer_.localDescription() && viewer_->local(); }));
    const Description offer = Description(offerer_.localDescription()->generateSdp(), Description::Type::Offer);
    RemoteTransport remote;
    remote.ufrag = *offer.iceUfrag();
    remote.pwd = *offer.icePwd();
    for (const Candidate& candidate : offer.candidates()) remote.candidates.push_back(candidate.sdpLine());
    remote.fingerprint = {offer.fingerprint()->algorithm, offer.fingerprint()->value};
    remote.dtls_client = true;
    for (int i = 0; i < offer.mediaCount(); ++i) {
      for (const Description::Ssrc& announced : offer.media(i).ssrcs()) remote.ssrcs.push_back(announced.ssrc);
    }
    viewer_->SetRemote(remote);

    Description answer = MakeAnswer(offer);
    const LocalTransport local = *viewer_->local();
    answer.setIceAttributes(local.ufrag, local.pwd);
    answer.setFingerprint({"sha-256", viewer_->certificate().fingerprint()});
    for (const IceCandidate& candidate : local.candidates) answer.addCandidate(Candidate(candidate.line));
    offerer_.setRemoteDescription(Description(answer.generateSdp(), Description::Type::Answer));

    ASSERT_TRUE(seen_.WaitFor([&] {
      return seen_.viewer_connected && seen_.offerer_state == PeerConnection::State::Connected;
    }));
    ASSERT_TRUE(video_->isOpen());
  }

  void TearDown() override {
    offerer_.close();
    if (viewer_) viewer_->Close();
  }

  // Protects `packet` once and sends it `times` times.
  bool SendRtcpFromViewer(const Bytes& packet, int times = 1) {
    return SendProtected(*viewer_, packet, /*rtcp=*/true, times);
  }

  bool SendRawFromViewer(const Bytes& datagram) {
    return viewer_->WithOutbound([&](SrtpSession&, const auto& transmit) { return transmit(datagram); });
  }

  Seen seen_;
  PeerConnection offerer_;
  std::shared_ptr<Track> video_;
  std::shared_ptr<Track> audio_;
  std::shared_ptr<PeerTransport> viewer_;
};

// The viewer got every packet, so a resend of the stored protected bytes is a
// replay to its SRTP session: each one resent shows as one more rejected.
TEST_F(OffererAgainstBareViewer, NackResendsTheStoredPacketsOfItsOwnTrackUnchanged) {
  std::vector<Bytes> video;
  for (std::uint16_t sequence = 65533; sequence != 4; ++sequence) {
    video.push_back(MakeRtpPacket(sequence, kVideo, 300 + sequence % 50));
    ASSERT_TRUE(video_->send(video.back()));
  }
  const Bytes audio = MakeRtpPacket(65535, kAudio, 80, 97);
  ASSERT_TRUE(audio_->send(audio));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.rtp.size() == video.size() + 1; }));
  EXPECT_EQ(std::vector<Bytes>(seen_.rtp.begin(), seen_.rtp.end() - 1), video);
  ASSERT_EQ(viewer_->RejectedPackets(), 0u);

  const auto rejected_becomes = [&](std::uint64_t count) {
    for (int i = 0; i < 100 && viewer_->RejectedPackets() < count; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // and no more follow
    return viewer_->RejectedPackets();
  };
  // PID 65534 with bits 0 and 2: 65534, 65535 and 1, across the wrap.
  ASSERT_TRUE(SendRtcpFromViewer(ReportAndNack(kVideo, 65534, 0b101)));
  EXPECT_EQ(rejected_becomes(3), 3u);
  // The same sequence number under the audio SSRC resends the audio packet only.
  ASSERT_TRUE(SendRtcpFromViewer(ReportAndNack(kAudio, 65535, 0)));
  EXPECT_EQ(rejected_becomes(4), 4u);
  // Never sent, or a foreign SSRC: nothing.
  ASSERT_TRUE(SendRtcpFromViewer(ReportAndNack(kVideo, 500, 0xFFFF)));
  ASSERT_TRUE(SendRtcpFromViewer(ReportAndNack(0x12345678, 65534, 0xFFFF)));
  EXPECT_EQ(rejected_becomes(5), 4u);
  EXPECT_EQ(seen_.rtp.size(), video.size() + 1);
}

// Like an H.264 keyframe: two small parameter sets, then fragments of the
// largest size with a shorter last one, twice (two slices), across the
// sequence number wrap.
std::vector<Bytes> KeyframeLikeUnit(std::uint16_t first) {
  std::vector<Bytes> unit;
  std::uint16_t sequence = first;
  unit.push_back(MakeRtpPacket(sequence++, kVideo, 40));
  unit.push_back(MakeRtpPacket(sequence++, kVideo, 20));
  for (const std::size_t last : {700, 1199}) {
    for (int i = 0; i < 18; ++i) unit.push_back(MakeRtpPacket(sequence++, kVideo, 1200));
    unit.push_back(MakeRtpPacket(sequence++, kVideo, last));
  }
  return unit;
}

std::vector<std::span<const std::uint8_t>> Views(const std::vector<Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

// The viewer got every packet, so a resend of a stored packet is a replay to
// its SRTP session: each one resent shows as one more rejected.
TEST_F(OffererAgainstBareViewer, ABatchGoesOutInOneSendCallWholeAndInOrderAndEachPacketIsKeptForNacks) {
  const std::vector<Bytes> unit = KeyframeLikeUnit(65520);
  const std::uint64_t calls_before = lomund::test::SendCallsOnThisThread();
  ASSERT_EQ(video_->sendMany(Views(unit)), unit.size());
  EXPECT_EQ(lomund::test::SendCallsOnThisThread() - calls_before, 1u);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.rtp.size() == unit.size(); }));
  EXPECT_EQ(seen_.rtp, unit);

  // The 21st, 22nd and 24th packets, in the middle of the unit and past the wrap.
  ASSERT_TRUE(SendRtcpFromViewer(ReportAndNack(kVideo, static_cast<std::uint16_t>(65520 + 20), 0b101)));
  for (int i = 0; i < 100 && viewer_->RejectedPackets() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(viewer_->RejectedPackets(), 3u);
}

// More packets than go out in one call: in calls of 64, still whole and in order.
TEST_F(OffererAgainstBareViewer, ALongBatchGoesOutInCallsOfSixtyFourWholeAndInOrder) {
  std::vector<Bytes> unit;
  for (std::uint16_t sequence = 0; sequence < 130; ++sequence) unit.push_back(MakeRtpPacket(sequence, kVideo, 200));
  const std::uint64_t calls_before = lomund::test::SendCallsOnThisThread();
  ASSERT_EQ(video_->sendMany(Views(unit)), unit.size());
  EXPECT_EQ(lomund::test::SendCallsOnThisThread() - calls_before, 3u);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.rtp.size() == unit.size(); }));
  EXPECT_EQ(seen_.rtp, unit);
}

// A packet that is not RTP ends the batch there: the ones before it go out.
TEST_F(OffererAgainstBareViewer, ABatchStopsAtAPacketThatIsNotRtp) {
  const std::vector<Bytes> unit = {MakeRtpPacket(1, kVideo, 300), MakeRtpPacket(2, kVideo, 300), Pli(kVideo),
                                   MakeRtpPacket(3, kVideo, 300)};
  EXPECT_EQ(video_->sendMany(Views(unit)), 2u);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.rtp.size() == 2; }));
  EXPECT_EQ(seen_.rtp, std::vector<Bytes>(unit.begin(), unit.begin() + 2));
}

TEST_F(OffererAgainstBareViewer, PictureLossCallsBackOncePerCompoundAndReplaysAreDropped) {
  Bytes twice = Pli(kVideo);
  const Bytes again = Pli(kVideo);
  twice.insert(twice.end(), again.begin(), again.end());
  ASSERT_TRUE(SendRtcpFromViewer(twice, 3));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.keyframe_requests == 1; }));
  std::this_thread::sleep_for(300ms);
  seen_.WaitFor([&] {
    EXPECT_EQ(seen_.keyframe_requests, 1) << "a replayed compound is dropped";
    return true;
  });
}

TEST_F(OffererAgainstBareViewer, GarbageAndForgedPacketsAreDroppedAndTheConnectionLives) {
  const Bytes forged_pli = [] {
    Bytes packet = Pli(kVideo);
    packet.resize(packet.size() + 14);  // an index and a tag that authenticate nothing
    packet[12] = 0x80;
    return packet;
  }();
  const std::vector<Bytes> garbage = {
      {},       {0x80},      {0x80, 206}, forged_pli, MakeRtpPacket(1, kVideo, 200), Bytes(1400, 0x81),
      {22, 254, 253, 0, 0},  {0xFF, 0xFF, 0xFF},   Bytes(2000, 0x90),
  };
  for (const Bytes& datagram : garbage) SendRawFromViewer(datagram);
  // A real PLI still gets through after all of it.
  ASSERT_TRUE(SendRtcpFromViewer(Pli(kVideo)));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.keyframe_requests == 1; }));
  EXPECT_EQ(offerer_.state(), PeerConnection::State::Connected);
  EXPECT_TRUE(video_->send(MakeRtpPacket(7, kVideo, 100)));
}

// Every compound names a new sender SSRC: beyond a few senders they are
// dropped unread, and the viewer's own reports and our sending go on.
TEST_F(OffererAgainstBareViewer, AFloodOfNewRtcpSendersIsDroppedAndTheViewerStillHeard) {
  ASSERT_TRUE(SendRtcpFromViewer(Pli(kVideo)));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.keyframe_requests == 1; }));
  constexpr std::uint32_t kFlood = 2000;
  for (std::uint32_t sender = 0x20000000; sender < 0x20000000 + kFlood; ++sender) {
    ASSERT_TRUE(SendRtcpFromViewer(Pli(kVideo, sender)));
  }
  // The viewer's SSRC held a place; the first few new senders take the rest.
  const int taken = static_cast<int>(InboundSsrcs::kMaxRtcpSenders) - 1;
  ASSERT_TRUE(SendRtcpFromViewer(Pli(kVideo)));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.keyframe_requests >= 2 + taken; }));
  std::this_thread::sleep_for(300ms);
  seen_.WaitFor([&] {
    EXPECT_EQ(seen_.keyframe_requests, 2 + taken);
    return true;
  });
  EXPECT_EQ(offerer_.state(), PeerConnection::State::Connected);
  ASSERT_TRUE(video_->send(MakeRtpPacket(9, kVideo, 100)));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.rtp.size() == 1; }));
}

TEST_F(OffererAgainstBareViewer, ClosingDeliversClosedAtOnceAndNothingAfter) {
  std::vector<PeerConnection::State> after;
  offerer_.onStateChange([&](PeerConnection::State state) { after.push_back(state); });
  offerer_.close();
  ASSERT_EQ(after, std::vector<PeerConnection::State>{PeerConnection::State::Closed});
  EXPECT_FALSE(video_->isOpen());
  EXPECT_FALSE(video_->send(MakeRtpPacket(8, kVideo, 100)));
  EXPECT_EQ(video_->sendMany(Views({MakeRtpPacket(8, kVideo, 100)})), 0u);
  SendRtcpFromViewer(Pli(kVideo));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(after.size(), 1u);
  EXPECT_EQ(seen_.keyframe_requests, 0);
}

TEST(PeerConnectionAnswers, ChromiumsRejectedAudioSectionClosesOurAudioTrack) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  PeerConnection connection;
  Seen seen;
  connection.onGatheringStateChange([&](PeerConnection::GatheringState) { seen.Note([] {}); });
  Description::Video video("video", Description::Direction::SendOnly);
  video.addH264Codec(96);
  auto video_track = connection.addTrack(video);
  Description::Audio audio("audio", Description::Direction::SendOnly);
  audio.addAudioCodec(97, "mpeg4-generic");
  auto audio_track = connection.addTrack(audio);
  connection.setLocalDescription();
  ASSERT_TRUE(seen.WaitFor([&] { return connection.localDescription().has_value(); }));

  connection.setRemoteDescription(Description(test::ChromiumAnswerText(), Description::Type::Answer));
  EXPECT_TRUE(audio_track->isClosed());
  EXPECT_FALSE(video_track->isClosed());
  EXPECT_THROW(connection.setRemoteDescription(Description(test::ChromiumAnswerText(), Description::Type::Answer)),
               std::logic_error);
}

TEST(PeerConnectionRelayOnly, WithoutATurnServerOffersNoCandidateAndTimesOutToFailed) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  Configuration config;
  config.iceTransportPolicy = TransportPolicy::Relay;
  config.connectTimeout = 1s;
  PeerConnection connection(config);
  Seen seen;
  connection.onStateChange([&](PeerConnection::State state) { seen.Note([&] { seen.offerer_state = state; }); });
  connection.onGatheringStateChange([&](PeerConnection::GatheringState) { seen.Note([] {}); });
  Description::Video video("video", Description::Direction::SendOnly);
  video.addH264Codec(96);
  auto track = connection.addTrack(video);
  const auto started = std::chrono::steady_clock::now();
  connection.setLocalDescription();

  ASSERT_TRUE(seen.WaitFor([&] { return connection.localDescription().has_value(); }));
  const Description offer = *connection.localDescription();
  EXPECT_TRUE(offer.candidates().empty());
  EXPECT_NE(offer.generateSdp().find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos);
  ASSERT_TRUE(seen.WaitFor([&] { return seen.offerer_state == PeerConnection::State::Failed; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(track->isOpen());
}

}  // namespace
}  // namespace lomund::rtc
