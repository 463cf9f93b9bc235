// A viewer's link reports "connected" on the loop thread while the GUI thread
// sweeps the viewer away: Start and Stop of one sender race each other. Built
// and run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lomund/session/peer_sender.h"
#include "recording_peer_link.h"

namespace lomund::session {
namespace {

TEST(PeerSenderStress, StartRacingStopLeavesNoThreadBehind) {
  constexpr int kRounds = 300;
  test::RecordingPeerLink link;
  daemon::FrameBus frames;
  daemon::AudioBus audio;
  for (int round = 0; round < kRounds; ++round) {
    {
      PeerSender sender(&link, &frames, &audio, 48000);
      std::atomic<int> ready{0};
      const auto together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
      };
      std::thread connected([&] {
        together();
        sender.Start();
      });
      std::thread swept([&] {
        together();
        sender.Stop();
      });
      connected.join();
      swept.join();
      // Whichever came first, a Stop now leaves no sender thread subscribed.
      sender.Stop();
      ASSERT_EQ(frames.SubscriberCount(), 0u) << "round " << round;
      ASSERT_EQ(audio.SubscriberCount(), 0u) << "round " << round;
    }  // and destroying it does not end the program
  }
}

}  // namespace
}  // namespace lomund::session
