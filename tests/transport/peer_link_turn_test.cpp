// Peer links through Debian's coturn, started inside the test namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lomund/test/link_pair.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/turn_server.h"
#include "lomund/transport/peer_link.h"
#include "peer_link_parts.h"

namespace lomund::transport {
namespace {

using test::LinkEvents;
using test::LinkPair;
using test::TurnServer;

// The candidate types of an SDP, one entry per candidate line.
std::vector<std::string> CandidateTypes(const std::string& sdp) {
  std::vector<std::string> types;
  // Captures the word after "typ" on each candidate line. [^\r\n]* keeps the match within one
  // line, so a candidate line without typ adds nothing.
  const std::regex typ("a=candidate:[^\r\n]* typ (\\w+)");
  for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), typ); it != std::sregex_iterator(); ++it) {
    types.push_back((*it)[1]);
  }
  return types;
}

class PeerLinkTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOMUND_REQUIRE_TEST_NAMESPACE();
    // A fresh TURN server for each test, started only after the namespace check.
    turn_ = std::make_unique<TurnServer>();
  }

  // Each side of a pair gets the same single server with the server's fixed credentials; tcp picks
  // the URL for TURN over TCP.
  PeerConfig Config(std::uint32_t policy, bool tcp = false) const {
    PeerConfig config;
    config.policy = policy;
    config.servers = {{turn_->Url(tcp), TurnServer::kUser, TurnServer::kPassword}};
    return config;
  }

  std::unique_ptr<TurnServer> turn_;
};

TEST_F(PeerLinkTurnTest, RelayPolicyOffersOnlyRelayCandidatesAndConnects) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TURN over TCP" : "TURN over UDP");
    // With relay-only policy, every candidate of both descriptions must be relay. The pair still
    // has to connect, and the packet must arrive unchanged, so the media passed through the TURN
    // server.
    LinkPair pair(test::DefaultTrackSetup(), Config(2, tcp), Config(2, tcp));
    ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError() << turn_->Log();
    for (const std::string* sdp : {&pair.offerer_events.local_description, &pair.answerer_events.local_description}) {
      const auto types = CandidateTypes(*sdp);
      ASSERT_FALSE(types.empty()) << *sdp;
      for (const auto& type : types) EXPECT_EQ(type, "relay") << *sdp;
    }
    const auto packet = test::MakeRtpPacket(9, 0x4C4D4456, 1200);
    ASSERT_TRUE(test::SendVideoPacket(*pair.offerer, packet));
    ASSERT_TRUE(pair.answerer_events.WaitFor([](const LinkEvents& e) { return !e.video.empty(); }));
    EXPECT_EQ(pair.answerer_events.video.front(), packet);
  }
}

// Two pairs use the same server at once. The host-only offer may list only host candidates, while
// the all-policy offer must list both host and relay.
TEST_F(PeerLinkTurnTest, HostPolicyUsesNoServerAndAllPolicyAddsRelays) {
  LinkPair host_only(test::DefaultTrackSetup(), Config(1), Config(1));
  LinkPair all(test::DefaultTrackSetup(), Config(0), Config(0));
  ASSERT_TRUE(host_only.WaitConnected()) << host_only.HandoverError();
  ASSERT_TRUE(all.WaitConnected()) << all.HandoverError();
  for (const auto& type : CandidateTypes(host_only.offerer_events.local_description)) EXPECT_EQ(type, "host");
  const auto types = CandidateTypes(all.offerer_events.local_description);
  EXPECT_THAT(types, ::testing::Contains("host"));
  EXPECT_THAT(types, ::testing::Contains("relay"));
}

}  // namespace
}  // namespace lomund::transport
