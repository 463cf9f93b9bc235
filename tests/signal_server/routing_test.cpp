// The signal server's routing end to end, with real WebSocket clients on
// 127.0.0.1 inside the test namespace.
#include <gtest/gtest.h>

#include <thread>

#include "lomund/signal_server/server.h"
#include "lomund/test/signal_harness.h"
#include "lomund/test/stalled_signal_client.h"

namespace lomund::signal_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RawSignalSocket;

ServerOptions WithGrace(std::chrono::milliseconds grace, bool hold_joins = false) {
  // Only grace and holdJoins are set; every other option keeps its default.
  ServerOptions options;
  options.grace = grace;
  options.holdJoins = hold_joins;
  return options;
}

// A connected socket that has sent its first message.
std::unique_ptr<RawSignalSocket> Connect(const Server& server, const json& first) {
  // EXPECT rather than ASSERT because the helper returns a value: a failure is recorded and the
  // socket is still returned.
  auto socket = std::make_unique<RawSignalSocket>();
  EXPECT_TRUE(socket->Open(server.SignalUrl()));
  EXPECT_TRUE(socket->Send(first));
  return socket;
}

std::unique_ptr<RawSignalSocket> Host(const Server& server, const std::string& token, const std::string& secret,
                                      std::optional<json> media = std::nullopt) {
  // The "hosting" reply is consumed here, so the next message the caller reads on this socket is
  // the first one after it.
  json host = {{"type", "host"}, {"token", token}, {"secret", secret}};
  if (media) host["media"] = *media;
  auto socket = Connect(server, host);
  EXPECT_EQ(socket->Next(), json({{"type", "hosting"}}));
  return socket;
}

std::unique_ptr<RawSignalSocket> Join(const Server& server, json join) {
  // Overwrites any type the caller put in the message.
  join["type"] = "join";
  return Connect(server, join);
}

class SignalServerRouting : public testing::Test {
 protected:
  void SetUp() override { test::RequireTestNamespace(); }
};

TEST_F(SignalServerRouting, HostJoinOfferAnswerDenyPeerGone) {
  Server server(WithGrace(0ms));
  // The media mixes a float, a negative number, a string and 2^32 + 1; comparing dump() strings
  // instead of json values also checks that 1280.0 stays a float, so the server must pass the
  // object through unchanged.
  const json media = {{"width", 1280.0}, {"height", -1}, {"fps", "30"}, {"videoKbps", 4294967297u}};
  auto host = Host(server, "TOKEN", "SECRET", media);

  auto first = Join(server, {{"token", "TOKEN"}, {"identity", "usr_1"}, {"displayName", "Ann"}});
  const auto joined = first->Next();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->dump(), json({{"type", "joined"}, {"media", media}}).dump());  // media as the host sent it
  // Peers are named p1, p2, ... in the order they join; identity and displayName travel to the
  // host.
  EXPECT_EQ(host->Next(), json({{"type", "peer"}, {"peer", "p1"}, {"identity", "usr_1"}, {"displayName", "Ann"}}));

  host->Send({{"type", "offer"}, {"peer", "p1"}, {"sdp", "offer-sdp"}});
  EXPECT_EQ(first->Next(), json({{"type", "offer"}, {"sdp", "offer-sdp"}}));
  first->Send({{"type", "answer"}, {"sdp", "answer-sdp"}});
  EXPECT_EQ(host->Next(), json({{"type", "answer"}, {"peer", "p1"}, {"sdp", "answer-sdp"}}));

  // displayName here is a number, and the host's "peer" message below has no displayName, so a
  // name that is not a string is dropped.
  auto second = Join(server, {{"token", "TOKEN"}, {"displayName", 7}});
  EXPECT_EQ(second->Next(), json({{"type", "joined"}, {"media", media}}));
  EXPECT_EQ(host->Next(), json({{"type", "peer"}, {"peer", "p2"}}));
  host->Send({{"type", "deny"}, {"peer", "p2"}});
  // The denied viewer gets the error and is closed, and only then does the host hear peer-gone.
  EXPECT_EQ(second->Next(), json({{"type", "error"}, {"reason", "denied"}}));
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_EQ(host->Next(), json({{"type", "peer-gone"}, {"peer", "p2"}}));

  // Destroying the viewer closes its socket, which the host sees as peer-gone for p1.
  first.reset();
  EXPECT_EQ(host->Next(), json({{"type", "peer-gone"}, {"peer", "p1"}}));

  // A share without media: "joined" has none.
  auto bare_host = Host(server, "BARE", "S2");
  auto bare_viewer = Join(server, {{"token", "BARE"}});
  EXPECT_EQ(bare_viewer->Next(), json({{"type", "joined"}}));

  // Records stay for closed connections too, in order of arrival: the host first, then p1, which
  // is now closed.
  const auto records = server.Connections();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].role, Role::host);
  EXPECT_EQ(records[1].peer, "p1");
  EXPECT_FALSE(records[1].open);
}

TEST_F(SignalServerRouting, EveryErrorIsFollowedByAClose) {
  Server server(WithGrace(0ms));
  auto host = Host(server, "TOKEN", "SECRET");
  struct Case {
    const char* reason;
    std::function<std::unique_ptr<RawSignalSocket>()> make;
  };
  // Each case must end with an error carrying that reason; "token in use" comes from a second host
  // giving a different secret.
  const std::vector<Case> cases = {
      {"no such share", [&] { return Join(server, {{"token", "NOPE"}}); }},
      {"token in use", [&] { return Connect(server, {{"type", "host"}, {"token", "TOKEN"}, {"secret", "OTHER"}}); }},
      {"denied",
       [&] {
         auto viewer = Join(server, {{"token", "TOKEN"}});
         // NextOfType skips other messages until a "peer" arrives, whose id is then denied.
         const auto peer = host->NextOfType("peer");
         host->Send({{"type", "deny"}, {"peer", peer ? peer->value("peer", "") : ""}});
         return viewer;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto client = c.make();
    const auto error = client->NextOfType("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, json({{"type", "error"}, {"reason", c.reason}}));
    EXPECT_TRUE(client->WaitClosed());
  }
  // The owner of the token was not disturbed.
  auto viewer = Join(server, {{"token", "TOKEN"}});
  EXPECT_EQ(viewer->NextOfType("joined"), json({{"type", "joined"}}));
}

TEST_F(SignalServerRouting, HostReconnectingWithinGraceKeepsItsViewers) {
  // A host gone for less than 800 ms keeps its share.
  Server server(WithGrace(800ms));
  auto host = Host(server, "TOKEN", "SECRET");
  auto viewer = Join(server, {{"token", "TOKEN"}});
  ASSERT_TRUE(viewer->NextOfType("joined"));
  ASSERT_TRUE(host->NextOfType("peer"));
  host->Send({{"type", "offer"}, {"peer", "p1"}, {"sdp", "first offer"}});
  ASSERT_TRUE(viewer->NextOfType("offer"));

  host.reset();
  // 100 ms is well inside the 800 ms grace.
  std::this_thread::sleep_for(100ms);
  auto again = Host(server, "TOKEN", "SECRET");
  // The answer is sent after the host came back and reaches the new connection still tagged p1, so
  // the viewer's peer id survived the gap.
  viewer->Send({{"type", "answer"}, {"sdp", "late answer"}});
  EXPECT_EQ(again->NextOfType("answer"), json({{"type", "answer"}, {"peer", "p1"}, {"sdp", "late answer"}}));
  again->Send({{"type", "offer"}, {"peer", "p1"}, {"sdp", "new offer"}});
  EXPECT_EQ(viewer->NextOfType("offer"), json({{"type", "offer"}, {"sdp", "new offer"}}));

  // A second connection with the same secret replaces the first, which is closed.
  auto replacement = Host(server, "TOKEN", "SECRET");
  EXPECT_TRUE(again->WaitClosed());
  std::this_thread::sleep_for(1000ms);  // past the grace period: nothing expired
  // The replacement host kept the share alive, so the viewer saw no close.
  EXPECT_EQ(viewer->closedCount(), 0);

  const auto closed_at = std::chrono::steady_clock::now();
  replacement.reset();
  const auto ended = viewer->NextOfType("error", 3s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, json({{"type", "error"}, {"reason", "share ended"}}));
  // The share ends only after the grace; 700 ms leaves slack below the 800 ms for timer jitter.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 700ms);
  EXPECT_TRUE(viewer->WaitClosed());

  // The share is forgotten: its token is free for another secret.
  Host(server, "TOKEN", "NEWSECRET");
}

TEST_F(SignalServerRouting, NothingCrossesShares) {
  Server server(WithGrace(0ms));
  auto host_a = Host(server, "AAAA", "SA");
  auto host_b = Host(server, "BBBB", "SB");
  auto viewer_a = Join(server, {{"token", "AAAA"}});
  auto viewer_b = Join(server, {{"token", "BBBB"}});
  const auto peer_a = host_a->NextOfType("peer");
  const auto peer_b = host_b->NextOfType("peer");
  ASSERT_TRUE(peer_a && peer_b);
  ASSERT_TRUE(viewer_a->NextOfType("joined") && viewer_b->NextOfType("joined"));
  host_b->Send({{"type", "offer"}, {"peer", (*peer_b)["peer"]}, {"sdp", "b's offer"}});
  ASSERT_EQ(viewer_b->NextOfType("offer"), json({{"type", "offer"}, {"sdp", "b's offer"}}));

  // Four messages that must reach nobody: host A offering to B's viewer, host A denying it, an
  // offer to a peer id that does not exist, and a viewer sending an offer.
  host_a->Send({{"type", "offer"}, {"peer", (*peer_b)["peer"]}, {"sdp", "foreign"}});
  host_a->Send({{"type", "deny"}, {"peer", (*peer_b)["peer"]}});
  host_a->Send({{"type", "offer"}, {"peer", "p999"}, {"sdp", "unknown"}});
  viewer_a->Send({{"type", "offer"}, {"peer", (*peer_b)["peer"]}, {"sdp", "from a viewer"}});
  viewer_b->Send({{"type", "answer"}, {"sdp", "b's answer"}});
  // host_b's very next message is the answer, so nothing from A's side reached it first.
  EXPECT_EQ(host_b->Next(), json({{"type", "answer"}, {"peer", (*peer_b)["peer"]}, {"sdp", "b's answer"}}));
  // viewer_b got neither the foreign offer nor the deny, and stays open.
  EXPECT_FALSE(viewer_b->Next(300ms));
  EXPECT_FALSE(host_a->Next(100ms));
  EXPECT_EQ(viewer_b->closedCount(), 0);
}

TEST_F(SignalServerRouting, HeldJoinWaitsForItsHost) {
  // With holdJoins set, a join for a token nobody hosts yet waits instead of being refused.
  Server server(WithGrace(0ms, true));
  auto viewer = Join(server, {{"token", "LATER"}, {"identity", "usr_9"}});
  // No reply comes while no host exists.
  EXPECT_FALSE(viewer->Next(300ms));
  auto host = Host(server, "LATER", "S");
  EXPECT_EQ(viewer->Next(), json({{"type", "joined"}}));
  EXPECT_EQ(host->Next(), json({{"type", "peer"}, {"peer", "p1"}, {"identity", "usr_9"}}));
}

TEST_F(SignalServerRouting, JunkAndOversizedFramesLeaveTheServerServing) {
  Server server(WithGrace(0ms));
  auto host = Host(server, "TOKEN", "SECRET");

  RawSignalSocket junk;
  ASSERT_TRUE(junk.Open(server.SignalUrl()));
  const std::vector<std::string> kinds = {
      "garbage",  "{\"type\":",  "[1,2]",   "\"text\"",  "{\"type\":\"ping\"}", "{\"type\":7}",
      "{}",       "{\"type\":\"answer\",\"sdp\":\"x\"}", "{\"type\":\"offer\",\"peer\":\"p1\",\"sdp\":\"x\"}",
      "{\"type\":\"host\",\"token\":5}", "{\"type\":\"join\"}", "{\"type\":\"stats\",\"framesDecoded\":1}"};
  // Every seventh frame (i = 0, 7, 14, ...) is 16 binary bytes; the rest cycle through the
  // malformed or misplaced text kinds, 1000 frames in all.
  for (int i = 0; i < 1000; ++i) {
    if (i % 7 == 0) {
      ASSERT_TRUE(junk.socket().send(rtc::binary(16, std::byte{0xAB})));
    } else {
      ASSERT_TRUE(junk.SendText(kinds[i % kinds.size()]));
    }
  }
  // records[0] is the host and records[1] the junk socket; its frame count must reach 1000, so
  // every frame was read, the binary ones included.
  ASSERT_TRUE(server.WaitFor([](const auto& records) { return records.size() >= 2 && records[1].frames.size() == 1000; },
                             10s));
  EXPECT_FALSE(junk.Next(200ms));  // never answered, above all not with "error"
  EXPECT_EQ(junk.closedCount(), 0);

  // A frame over 256 KiB, or a text frame that is not UTF-8, ends only its
  // own connection.
  for (const std::string& fatal : {std::string(300 * 1024, 'x'), std::string("\xFF\xFE")}) {
    // Each fatal frame goes on a fresh socket so that only it is closed.
    RawSignalSocket big;
    ASSERT_TRUE(big.Open(server.SignalUrl()));
    ASSERT_TRUE(big.SendText(fatal));
    EXPECT_TRUE(big.WaitClosed());
  }

  // After all this the share still takes viewers.
  auto viewer = Join(server, {{"token", "TOKEN"}});
  EXPECT_EQ(viewer->Next(), json({{"type", "joined"}}));
  EXPECT_TRUE(host->NextOfType("peer"));
  EXPECT_TRUE(junk.SendText("{\"type\":\"host\",\"token\":\"J\",\"secret\":\"J\"}"));
  EXPECT_EQ(junk.Next(), json({{"type", "hosting"}}));  // its first accepted message decides its role
}

TEST_F(SignalServerRouting, DeeplyNestedMessagesAreIgnoredAndOthersAreStillServed) {
  Server server(WithGrace(0ms));
  // 100,000 '[' plus 100,000 ']' give 200,000 bytes, below the 256 KiB frame limit, so the frame
  // is read and it is the nesting that must be refused.
  constexpr std::size_t kLevels = 100'000;  // about 200 KB, under the frame limit
  RawSignalSocket deep;
  ASSERT_TRUE(deep.Open(server.SignalUrl()));
  ASSERT_TRUE(deep.SendText(R"({"type":"host","token":"DEEP","secret":"S","media":)" + std::string(kLevels, '[') +
                            std::string(kLevels, ']') + "}"));
  // No "hosting" reply: the message is dropped whole.
  EXPECT_FALSE(deep.Next(300ms));  // not taken as a host message
  auto viewer = Join(server, {{"token", "DEEP"}});
  const auto answer = viewer->Next();
  ASSERT_TRUE(answer);
  // DEEP never became a share, so the viewer is not joined.
  EXPECT_NE(answer->value("type", ""), "joined");

  auto host = Host(server, "TOKEN", "SECRET", json{{"width", 640}});
  auto other = Join(server, {{"token", "TOKEN"}});
  // An ordinary media object is still forwarded after the deep one.
  EXPECT_EQ(other->Next(), json({{"type", "joined"}, {"media", {{"width", 640}}}}));
  EXPECT_TRUE(host->NextOfType("peer"));
}

TEST_F(SignalServerRouting, AViewerThatNeverReadsIsClosedBeforeItsQueueGrowsWithoutBound) {
  Server server(WithGrace(0ms));
  auto host = Host(server, "TOKEN", "SECRET");
  // This client joins but never reads, so whatever the server sends toward it can only pile up.
  const test::StalledSignalClient viewer(server.port(), {{"type", "join"}, {"token", "TOKEN"}});
  ASSERT_TRUE(viewer.opened());
  const auto peer = host->NextOfType("peer");
  ASSERT_TRUE(peer);
  // 200 sends of 200 KiB each.
  const std::string sdp(200 * 1024, 'v');
  // 40 MB in all, far beyond what the sockets' buffers hold.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    ASSERT_TRUE(host->Send({{"type", "offer"}, {"peer", (*peer)["peer"]}, {"sdp", sdp}}));
    // After each send, waits up to 50 ms for the viewer (records[1]) to be closed, which ends the
    // loop early.
    closed = server.WaitFor([](const auto& records) { return records.size() >= 2 && !records[1].open; }, 50ms);
  }
  // If 200 sends were not enough, waits up to 30 s more.
  EXPECT_TRUE(closed || server.WaitFor([](const auto& records) { return records.size() >= 2 && !records[1].open; }, 30s));
  // The host learns the viewer is gone and itself stays connected.
  EXPECT_TRUE(host->NextOfType("peer-gone", 30s));
  // The server still serves.
  auto other = Join(server, {{"token", "TOKEN"}});
  EXPECT_EQ(other->Next(), json({{"type", "joined"}}));
}

// What a viewer sends its host is the viewer's to pay for. An answer to no
// offer is not routed; a viewer whose answers would take more than its share
// of a slow host's queue is closed, and the host never is.
TEST_F(SignalServerRouting, AFloodingViewerIsChargedAndItsHostKeepsItsConnection) {
  struct Case {
    const char* name;
    int offers;
    bool viewer_closed;
  };
  constexpr int kAnswers = 100;  // 20 MB in all, far beyond what the sockets' buffers hold
  // "never offered": answers with no offer are not routed, so nothing queues for the host and the
  // viewer stays open. "offered every time": one offer per answer, so each answer is routed to the
  // stalled host until the viewer is closed.
  for (const Case& c : {Case{"never offered", 0, false}, Case{"offered every time", kAnswers, true}}) {
    SCOPED_TRACE(c.name);
    Server server(WithGrace(0ms));
    // The host never reads, so everything routed to it piles up in the server.
    const test::StalledSignalClient host(server.port(), {{"type", "host"}, {"token", "TOKEN"}, {"secret", "SECRET"}});
    ASSERT_TRUE(host.opened());
    auto viewer = Join(server, {{"token", "TOKEN"}});
    ASSERT_EQ(viewer->Next(), json({{"type", "joined"}}));
    for (int i = 0; i < c.offers; ++i) ASSERT_TRUE(host.Send({{"type", "offer"}, {"peer", "p1"}, {"sdp", "o"}}));
    // The viewer takes every offer before answering, so each answer has an offer to match.
    for (int i = 0; i < c.offers; ++i) ASSERT_TRUE(viewer->NextOfType("offer"));

    const std::string sdp(200 * 1024, 'a');
    // Sending stops once the viewer sees its socket closed.
    for (int i = 0; i < kAnswers && viewer->closedCount() == 0; ++i) viewer->Send({{"type", "answer"}, {"sdp", sdp}});
    if (c.viewer_closed) {
      EXPECT_TRUE(server.WaitFor([](const auto& records) { return records.size() == 2 && !records[1].open; }, 30s));
    } else {
      // Every answer has been read and none was routed (20 MB through the
      // sanitizer build take a while on a busy machine).
      EXPECT_TRUE(server.WaitFor(
          [](const auto& records) { return records.size() == 2 && records[1].frames.size() == 1 + kAnswers; }, 180s));
      EXPECT_EQ(viewer->closedCount(), 0);
    }
    // A 0 ms wait checks the current state once.
    EXPECT_TRUE(server.WaitFor([](const auto& records) { return !records.empty() && records[0].open; }, 0ms))
        << "the host was closed";
  }
}

TEST_F(SignalServerRouting, InjectedFramesAndDelayedRouting) {
  Server server(WithGrace(0ms));
  auto host = Host(server, "TOKEN", "SECRET");
  // The text is injected into the host's connection, and the host receives it as a message.
  ASSERT_TRUE(server.InjectNewest(Role::host, "{\"type\":\"ping\"}"));
  EXPECT_EQ(host->Next(), json({{"type", "ping"}}));
  // No viewer is connected yet, so the injection is refused and returns false.
  EXPECT_FALSE(server.InjectNewest(Role::viewer, "x"));

  // Routing is held back 400 ms; the lower bound of 380 ms below leaves slack for clock
  // granularity.
  server.DelayRouting(400ms);
  const auto start = std::chrono::steady_clock::now();
  auto viewer = Join(server, {{"token", "TOKEN"}});
  EXPECT_TRUE(viewer->Next(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 380ms);
}

TEST_F(SignalServerRouting, LogsRolesAndTypesButNoSecretOrSdp) {
  test::LogCapture log(LogLevel::Trace);
  {
    // The server lives in this block so it is destroyed, and all its logging done, before the log
    // is searched.
    Server server(WithGrace(0ms));
    auto host = Host(server, "LOGGED", "SUPERSECRET-1");
    auto viewer = Join(server, {{"token", "LOGGED"}, {"identity", "usr_1"}});
    ASSERT_TRUE(host->NextOfType("peer"));
    host->Send({{"type", "offer"}, {"peer", "p1"}, {"sdp", "v=0 OFFER-BODY"}});
    ASSERT_TRUE(viewer->NextOfType("offer"));
    viewer->Send({{"type", "answer"}, {"sdp", "v=0 ANSWER-BODY"}});
    ASSERT_TRUE(host->NextOfType("answer"));
    // A second host with another secret is refused and closed, which the log must record.
    auto thief = Connect(server, {{"type", "host"}, {"token", "LOGGED"}, {"secret", "SUPERSECRET-2"}});
    ASSERT_TRUE(thief->WaitClosed());
  }
  EXPECT_TRUE(log.Contains("hosts LOGGED")) << log.text();
  EXPECT_TRUE(log.Contains("joins LOGGED as p1")) << log.text();
  // The log text is matched exactly, "a offer" included.
  EXPECT_TRUE(log.Contains("(host) sent a offer message")) << log.text();
  EXPECT_TRUE(log.Contains("refused: token LOGGED in use")) << log.text();
  // Neither secret nor any SDP body may appear anywhere in the log.
  for (const char* hidden : {"SUPERSECRET", "OFFER-BODY", "ANSWER-BODY"}) {
    EXPECT_FALSE(log.Contains(hidden)) << hidden;
  }
}

}  // namespace
}  // namespace lomund::signal_server
