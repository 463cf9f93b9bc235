// Two transports in one process, their ICE and DTLS parameters handed over
// directly: ICE, DTLS and SRTP come up and carry packets unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bare_transport.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/packet_loss.h"
#include "lomund/test/test_namespace.h"
#include "peer_transport.h"

namespace lomund::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::lomund::test::MakeRtpPacket;

// What one transport reported, waited on with a bound.
struct Recorder : Watched {
  bool gathered = false;
  std::vector<TransportState> states;
  std::vector<Bytes> rtp;
  std::vector<Bytes> rtcp;

  TransportEvents Events() {
    TransportEvents events;
    events.gathered = [this] { Note([&] { gathered = true; }); };
    events.state = [this](TransportState state) { Note([&] { states.push_back(state); }); };
    events.rtp = [this](std::span<const std::uint8_t> p) { Note([&] { rtp.emplace_back(p.begin(), p.end()); }); };
    events.rtcp = [this](std::span<const std::uint8_t> p) { Note([&] { rtcp.emplace_back(p.begin(), p.end()); }); };
    return events;
  }

  bool Reached(TransportState state, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return WaitFor([&] { return !states.empty() && states.back() == state; }, timeout);
  }
};

RemoteTransport RemoteOf(PeerTransport& other, bool we_are_client) {
  const auto local = other.local();
  RemoteTransport remote;
  remote.ufrag = local->ufrag;
  remote.pwd = local->pwd;
  for (const IceCandidate& candidate : local->candidates) remote.candidates.push_back(candidate.line);
  remote.fingerprint = {"sha-256", other.certificate().fingerprint()};
  remote.dtls_client = we_are_client;
  remote.ssrcs = {0x4C4D4456};  // as the peer's description announces
  return remote;
}

bool SendRtp(PeerTransport& transport, const Bytes& packet) { return SendProtected(transport, packet, /*rtcp=*/false); }

class PeerTransportPair : public ::testing::Test {
 public:
  void SetUp() override { LOMUND_REQUIRE_TEST_NAMESPACE(); }

  void Make(TransportSettings offerer_settings = {}, TransportSettings answerer_settings = {}) {
    offerer = PeerTransport::Create(offerer_settings, offerer_events.Events());
    answerer = PeerTransport::Create(answerer_settings, answerer_events.Events());
    offerer->Start(true);
    answerer->Start(false);
    ASSERT_TRUE(offerer_events.WaitFor([&] { return offerer_events.gathered; }));
    ASSERT_TRUE(answerer_events.WaitFor([&] { return answerer_events.gathered; }));
  }

  // Makes the pair and connects it, the answerer as DTLS client.
  void Connect() {
    Make();
    offerer->SetRemote(RemoteOf(*answerer, false));
    answerer->SetRemote(RemoteOf(*offerer, true));
    ASSERT_TRUE(offerer_events.Reached(TransportState::Connected));
    ASSERT_TRUE(answerer_events.Reached(TransportState::Connected));
  }

  // The local ports of both sides' candidates.
  std::vector<std::uint16_t> CandidatePorts() const {
    std::vector<std::uint16_t> ports;
    for (const auto& side : {offerer, answerer}) {
      const LocalTransport local = side->local().value();
      for (const IceCandidate& candidate : local.candidates) ports.push_back(candidate.port);
    }
    return ports;
  }

  void TearDown() override {
    if (offerer) offerer->Close();
    if (answerer) answerer->Close();
  }

  Recorder offerer_events;
  Recorder answerer_events;
  std::shared_ptr<PeerTransport> offerer;
  std::shared_ptr<PeerTransport> answerer;
};

TEST_F(PeerTransportPair, ConnectsAndCarriesPacketsUnchanged) {
  Make();
  ASSERT_FALSE(offerer->local()->candidates.empty());
  EXPECT_FALSE(SendRtp(*offerer, MakeRtpPacket(1, 0x4C4D4456, 100))) << "no SRTP before the handshake";

  // The answerer is the DTLS client, as its "a=setup:active" says.
  offerer->SetRemote(RemoteOf(*answerer, false));
  answerer->SetRemote(RemoteOf(*offerer, true));
  ASSERT_TRUE(offerer_events.Reached(TransportState::Connected));
  ASSERT_TRUE(answerer_events.Reached(TransportState::Connected));
  EXPECT_EQ(offerer_events.states.front(), TransportState::Connecting);

  std::vector<Bytes> sent;
  for (std::uint16_t sequence = 65530; sequence != 10; ++sequence) {
    sent.push_back(MakeRtpPacket(sequence, 0x4C4D4456, 12 + sequence % 1188));
    ASSERT_TRUE(SendRtp(*offerer, sent.back()));
  }
  ASSERT_TRUE(answerer_events.WaitFor([&] { return answerer_events.rtp.size() == sent.size(); }));
  EXPECT_EQ(answerer_events.rtp, sent);

  const Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x4C, 0x4D, 0x44, 0x56};
  ASSERT_TRUE(answerer->SendRtcp(pli));
  ASSERT_TRUE(offerer_events.WaitFor([&] { return offerer_events.rtcp.size() == 1; }));
  EXPECT_EQ(offerer_events.rtcp.front(), pli);
  EXPECT_TRUE(offerer_events.rtp.empty()) << "RTCP never reaches the RTP path";
}

// Consent checks lost on a connected pair, for `lasting`, in both directions:
// the link stays up on both sides and carries packets afterwards.
void ExpectKeptThroughConsentLoss(PeerTransportPair& pair, int percent, std::chrono::seconds lasting) {
  pair.Connect();
  if (::testing::Test::HasFatalFailure()) return;
  {
    test::StunLoss loss(pair.CandidatePorts(), percent);
    std::this_thread::sleep_for(lasting);
    EXPECT_GT(loss.dropped(), 0) << "consent checks went out and some were lost";
  }
  for (Recorder* side : {&pair.offerer_events, &pair.answerer_events}) {
    side->Note([&] { EXPECT_EQ(side->states.back(), TransportState::Connected); });
  }
  const Bytes packet = MakeRtpPacket(7, 0x4C4D4456, 300);
  ASSERT_TRUE(SendRtp(*pair.offerer, packet));
  ASSERT_TRUE(pair.answerer_events.WaitFor([&] { return !pair.answerer_events.rtp.empty(); }));
  EXPECT_EQ(pair.answerer_events.rtp.back(), packet);
}

TEST_F(PeerTransportPair, KeptThroughHeavyLossOfConsentChecks) {
  ExpectKeptThroughConsentLoss(*this, 30, 15s);
}

// Two checks in a row and more go unanswered; consent lasts longer than that.
TEST_F(PeerTransportPair, KeptThroughConsentChecksUnansweredForTwelveSeconds) {
  ExpectKeptThroughConsentLoss(*this, 100, 12s);
}

// Every check on the selected pair goes unanswered until libnice gives the
// pair up. From then on nothing goes out on it, not even from a sender that
// sent a unit on it before.
TEST_F(PeerTransportPair, NothingIsSentOnceConsentIsLost) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<Bytes> unit;
  for (std::uint16_t sequence = 1; sequence <= 4; ++sequence) unit.push_back(MakeRtpPacket(sequence, 0x4C4D4456, 1000));
  ASSERT_EQ(SendProtectedMany(*offerer, unit), unit.size());
  ASSERT_TRUE(answerer_events.WaitFor([&] { return answerer_events.rtp.size() == unit.size(); }));
  {
    test::StunLoss loss(CandidatePorts(), 100);
    // libnice gives up after tens of seconds without an answer.
    ASSERT_TRUE(offerer_events.Reached(TransportState::Failed, 120s));
  }
  for (Bytes& packet : unit) packet[3] = static_cast<std::uint8_t>(packet[3] + 10);  // new sequence numbers
  EXPECT_EQ(SendProtectedMany(*offerer, unit), 0u);
  std::this_thread::sleep_for(500ms);
  answerer_events.Note([&] { EXPECT_EQ(answerer_events.rtp.size(), unit.size()) << "none arrived after the loss"; });
}

TEST_F(PeerTransportPair, FingerprintMismatchFails) {
  Make();
  RemoteTransport wrong = RemoteOf(*answerer, false);
  wrong.fingerprint.value.replace(0, 2, wrong.fingerprint.value.substr(0, 2) == "00" ? "11" : "00");
  offerer->SetRemote(wrong);
  answerer->SetRemote(RemoteOf(*offerer, true));
  ASSERT_TRUE(offerer_events.Reached(TransportState::Failed));
  EXPECT_FALSE(SendRtp(*offerer, MakeRtpPacket(1, 0x4C4D4456, 100)));
}

TEST_F(PeerTransportPair, NotConnectedWithinTheTimeOutFails) {
  TransportSettings quick;
  quick.connect_timeout = 300ms;
  Make(quick);
  // The peer never answers: only our side knows the other.
  offerer->SetRemote(RemoteOf(*answerer, false));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(offerer_events.Reached(TransportState::Failed));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(PeerTransportPair, PeerThatClosesIsDisconnected) {
  Make();
  offerer->SetRemote(RemoteOf(*answerer, false));
  answerer->SetRemote(RemoteOf(*offerer, true));
  ASSERT_TRUE(answerer_events.Reached(TransportState::Connected));
  ASSERT_TRUE(offerer_events.Reached(TransportState::Connected));
  answerer->Close();
  ASSERT_TRUE(offerer_events.WaitFor([&] { return offerer_events.states.back() == TransportState::Disconnected; }, 2s));
}

}  // namespace
}  // namespace lomund::rtc
