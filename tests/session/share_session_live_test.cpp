// The share session on the whole path, inside the test namespace: the test
// signal server in-process, the sharer's real host client, a viewer's signal
// client with an answering link, and fixture media on the share's buses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lomund/session/share_session.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/fixture_publisher.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "lomund/transport/share_credentials.h"
#include "recording_signal_client.h"
#include "remote_viewer.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using lomund::test::WaitUntil;
using transport::PeerIdentity;
using transport::PeerState;

// Server options with grace set to zero and every other option left at its default.
signal_server::ServerOptions NoGrace() {
  signal_server::ServerOptions options;
  options.grace = 0ms;
  return options;
}

class ShareSessionLive : public ::testing::Test {
 protected:
  void SetUp() override { LOMUND_REQUIRE_TEST_NAMESPACE(); }
};

// The viewer must be listed and reported as pending once, then admitted by hand. It must reach
// connected, trigger a keyframe request, and show rising byte and frame counts and a positive
// rate. After it leaves, Sweep must remove it, with one gone line and one counters line.
TEST_F(ShareSessionLive, APendingViewerIsLetInReceivesMediaAndIsSweptWhenItLeaves) {
  signal_server::Server server(NoGrace());
  lomund::test::FixturePublisher publisher({.video = lomund::test::RtspVideoFixture(),
                                            .audio = lomund::test::RtspAudioFixture()});
  daemon::MediaStream& stream = *publisher.stream();
  const transport::ShareCredentials credentials = transport::NewShareCredentials();
  auto host = transport::CreateHostSignalClient(
      {server.SignalUrl(), credentials.token, credentials.secret, "", "", transport::StreamMedia{}});

  std::mutex pending_mutex;
  std::vector<std::string> pending;
  std::atomic<int> keyframe_requests{0};
  ShareSessionOptions options;
  options.ask_before_admitting = true;
  options.on_keyframe_request = [&] { keyframe_requests.fetch_add(1); };
  options.on_viewer_pending = [&](const std::string& peer, const PeerIdentity& identity) {
    EXPECT_EQ(identity, (PeerIdentity{"usr_v", "Viewer"}));
    std::lock_guard lock(pending_mutex);
    pending.push_back(peer);
  };
  ShareSession session(host.get(), &stream.frames, &stream.audio, {}, lomund::test::DefaultTrackSetup(), 48000,
                       std::move(options));
  // The session starts, and so installs its handlers on the host client, before the host
  // registers, so announcements from the server find a handler.
  session.Start();
  host->Start();
  ASSERT_TRUE(WaitUntil([&] { return host->IsRegistered(); }, 10s));
  publisher.Start();

  test::RemoteViewer viewer(server.SignalUrl(), credentials.token);
  ASSERT_TRUE(WaitUntil([&] { return session.PendingViewers().size() == 1; }, 10s));
  // The viewer is listed as waiting before the callback tells of it.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(pending_mutex);
    return !pending.empty();
  }, 10s));
  std::string peer;
  {
    std::lock_guard lock(pending_mutex);
    ASSERT_EQ(pending.size(), 1u);
    peer = pending[0];
  }
  EXPECT_EQ(session.PendingViewers()[0].peer, peer);
  EXPECT_EQ(session.ViewerCount(), 0u);

  session.AdmitPending(peer);
  // at(0) inside the wait relies on AdmitPending having added the viewer before it returns.
  ASSERT_TRUE(WaitUntil([&] { return session.Viewers().at(0).state == PeerState::connected; }, 20s));
  // The link reports its state before the session's callback has run.
  EXPECT_TRUE(WaitUntil([&] { return keyframe_requests.load() >= 1; }, 5s)) << "a connected viewer asks for a keyframe";
  ASSERT_TRUE(WaitUntil([&] { return session.Viewers().at(0).bytes > 0; }, 10s));
  const std::uint64_t first = session.Viewers().at(0).bytes;
  // Bytes must keep rising past the first reading, and the viewer must receive more than ten video
  // packets, so media is flowing end to end.
  ASSERT_TRUE(WaitUntil([&] { return session.Viewers().at(0).bytes > first && viewer.video_packets > 10; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return session.Viewers().at(0).frames > 0; }, 10s));

  // The rate: the first sample is bytes x 8 / ms since admission; a second
  // one within a second of it changes nothing. Admission lies between the
  // whole seconds shown and one more.
  publisher.Stop();
  const ViewerInfo settled = session.Viewers().at(0);
  const auto now = std::chrono::steady_clock::now();
  // The sample time lies 10 s past now, so the time since admission is at least seconds_connected
  // x 1000 + 10000 ms and under that plus 2000 ms. With 250000 bytes and seconds_connected 3, the
  // bounds are 250000 x 8 / 15000 = 133 and 250000 x 8 / 13000 = 153, plus 1 for rounding.
  session.UpdateRates(now + 10s);
  const ViewerInfo sampled = session.Viewers().at(0);
  const double longest_ms = static_cast<double>((settled.seconds_connected + 2) * 1000 + 10000);
  const double shortest_ms = static_cast<double>(settled.seconds_connected * 1000 + 10000);
  // The lower bound uses the bytes read before sampling and the upper bound the bytes read after,
  // since the count may still move between the reads.
  EXPECT_GE(sampled.kbps, static_cast<std::uint32_t>(static_cast<double>(settled.bytes) * 8.0 / longest_ms));
  EXPECT_LE(sampled.kbps, static_cast<std::uint32_t>(static_cast<double>(sampled.bytes) * 8.0 / shortest_ms) + 1);
  EXPECT_GT(sampled.kbps, 0u);
  // 999 ms after the first sample, under a second, so the rate must stay as it was.
  session.UpdateRates(now + 10s + 999ms);
  EXPECT_EQ(session.Viewers().at(0).kbps, sampled.kbps);

  // Capture begins only now, so the counts below cover leaving, sweeping and stopping, not
  // admission.
  lomund::test::LogCapture log(LogLevel::Info);
  viewer.Leave();  // its signal socket closes: the server reports "peer-gone"
  ASSERT_TRUE(WaitUntil([&] {
    // Departure only marks the viewer; Sweep is what removes it, so it runs on every poll.
    session.Sweep();
    return session.ViewerCount() == 0;
  }, 10s));
  session.Stop();
  // An Admit after Stop must add nothing and log nothing, which the p99 count checks.
  session.Admit("p99", {}, false);
  EXPECT_EQ(session.ViewerCount(), 0u);
  host->Stop();
  EXPECT_EQ(log.Count("peer=" + peer + " gone"), 1) << log.text();
  EXPECT_EQ(log.Count("admitted=1 departed=1"), 1) << log.text();
  EXPECT_EQ(log.Count("p99"), 0) << log.text();
}

// Sweep and Stop on one thread while answers, state changes and departures
// arrive on others; run under the sanitizers, it must stay clean.
TEST_F(ShareSessionLive, SweepAndStopRaceAnswersAndStateChanges) {
  // Fixed seed, so each round's run length and the departure thread's seed repeat; thread timing
  // still varies.
  std::mt19937 random(14);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    test::RecordingSignalClient signal;
    daemon::FrameBus frames;
    ShareSession session(&signal, &frames, nullptr, {}, lomund::test::DefaultTrackSetup(), 48000);
    session.Start();

    std::atomic<bool> answering{true};
    // Plays the viewers. It polls the recorded offers every 2 ms, opens one answering link per new
    // peer and hands that link's answer back through HandAnswer. Answers therefore arrive off the
    // test thread while the session may be sweeping or stopping.
    std::thread answerer([&] {
      std::map<std::string, std::unique_ptr<transport::PeerLink>> links;
      while (answering.load()) {
        for (const auto& [peer, sdp] : signal.Offers()) {
          if (links.contains(peer)) continue;
          auto link = transport::CreateAnswerer({});
          link->OnLocalDescription([&signal, peer](const std::string& answer) { signal.HandAnswer(peer, answer); });
          link->SetRemoteDescription(sdp);
          links.emplace(peer, std::move(link));
        }
        std::this_thread::sleep_for(2ms);
      }
      for (auto& [peer, link] : links) link->Close();
    });
    // The seed is drawn on the main thread and captured by value, so only one thread uses the
    // shared generator. Peers p0 to p3 are reported gone at random, whether announced, admitted or
    // already gone.
    std::thread departures([&, seed = random()] {
      std::mt19937 local(seed);
      for (int i = 0; i < 20; ++i) {
        signal.ReportGone("p" + std::to_string(local() % 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(local() % 20));
      }
    });
    for (int peer = 0; peer < 4; ++peer) signal.AnnouncePeer("p" + std::to_string(peer), {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 600);
    while (std::chrono::steady_clock::now() < until) {
      session.Sweep();
      (void)session.Viewers();
      std::this_thread::sleep_for(5ms);
    }
    // Stop runs while departures may still be arriving; the threads are joined only afterwards.
    session.Stop();
    departures.join();
    answering.store(false);
    answerer.join();
    EXPECT_EQ(session.ViewerCount(), 0u);
  }
}

}  // namespace
}  // namespace lomund::session
