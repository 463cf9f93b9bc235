// Closing links while their owners' threads are still sending and asking for
// keyframes, and from inside the links' own callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lomund/test/link_pair.h"
#include "lomund/test/test_namespace.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/rtp_ids.h"

namespace lomund::transport {
namespace {

using namespace std::chrono_literals;
using test::LinkEvents;
using test::LinkPair;

// Three rounds alternate the closing side: even rounds close the offerer and expect the answerer
// to report failed, odd rounds the reverse.
TEST(PeerLinkClose, WhileSendersAndKeyframeRequestsRun) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    LinkPair pair;
    ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
      auto packet = test::MakeRtpPacket(0, kVideoSsrc, 1200);
      for (std::uint16_t sequence = 0; !stop; ++sequence) {
        // Bytes 2 and 3 of the RTP header hold the sequence number, big-endian, so each packet
        // carries a new one.
        packet[2] = static_cast<std::uint8_t>(sequence >> 8);
        packet[3] = static_cast<std::uint8_t>(sequence);
        // A bool adds 0 or 1, so sent counts successful sends only.
        sent += test::SendVideoPacket(*pair.offerer, packet);
        test::SendAudioPacket(*pair.offerer, test::MakeRtpPacket(sequence, kAudioSsrc, 100, kAudioPayloadType));
        // A 1 ms pause every 64 packets keeps the loop from spinning flat out.
        if (sequence % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    std::thread asker([&] {
      while (!stop) {
        pair.answerer->RequestKeyframe();
        std::this_thread::sleep_for(2ms);
      }
    });
    // The close comes once packets are going out, however long a busy
    // machine takes to start the threads.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (sent < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    (round % 2 == 0 ? pair.offerer : pair.answerer)->Close();
    EXPECT_TRUE((round % 2 == 0 ? pair.answerer_events : pair.offerer_events).WaitForState(PeerState::failed, 2s));
    // The threads keep sending and asking for keyframes into the closed or failed links for
    // another 50 ms before they are stopped.
    std::this_thread::sleep_for(50ms);
    stop = true;
    sender.join();
    asker.join();
    EXPECT_GT(sent.load(), 0);
    // Whichever side was closed, the offerer must refuse to send afterwards.
    EXPECT_FALSE(test::SendVideoPacket(*pair.offerer, test::MakeRtpPacket(1, kVideoSsrc, 100))) << "closed or failed";
  }
}

TEST(PeerLinkClose, FromInsideItsOwnStateCallbackDoesNotWait) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  LinkPair pair;
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  std::atomic<bool> closed_inside{false};
  // Registered after connecting. Closing the offerer makes the answerer fail, and the callback
  // then closes the answerer from within its own state notification.
  pair.answerer->OnStateChange([&](PeerState state) {
    if (state != PeerState::failed) return;
    pair.answerer->Close();
    closed_inside = true;
  });
  pair.offerer->Close();
  // Polls for up to 2 s (200 × 10 ms). A Close() that blocked inside its own callback would hold
  // closed_inside false past this.
  for (int i = 0; i < 200 && !closed_inside; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed_inside);
  // The inner Close() leaves the answerer closed rather than failed.
  EXPECT_EQ(pair.answerer->State(), PeerState::closed);
}

}  // namespace
}  // namespace lomund::transport
