// A viewer's link reports "connected" on the loop thread while the GUI thread
// sweeps the viewer away: Start and Stop of one sender race each other. Built
// and run under ThreadSanitizer as well. Viewers of one share join and leave
// its delivery thread while units flow.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <thread>

#include "lomund/session/peer_sender.h"
#include "lomund/session/share_delivery.h"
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

// Viewers join and leave one share's delivery while its units flow: each
// sender is touched only between its Start and Stop.
TEST(PeerSenderStress, ViewersJoinAndLeaveWhileUnitsFlow) {
  constexpr int kRounds = 100;
  constexpr int kViewers = 3;
  daemon::FrameBus frames;
  daemon::AudioBus audio;
  const auto delivery = std::make_shared<ShareDelivery>();
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (std::int64_t pts = 0; !done.load(); pts += 333'333) {
      auto frame = std::make_shared<encode::EncodedFrame>();
      frame->data = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
      frame->pts = pts;
      frame->keyframe = true;
      frames.Publish(std::move(frame));
      auto unit = std::make_shared<encode::EncodedAudioFrame>();
      unit->data = {0x21, 0x10, 0x04, 0x60};
      unit->pts = pts;
      audio.Publish(std::move(unit));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> viewers;
  for (int viewer = 0; viewer < kViewers; ++viewer) {
    viewers.emplace_back([&] {
      test::RecordingPeerLink link;
      for (int round = 0; round < kRounds; ++round) {
        PeerSender sender(&link, &frames, &audio, 48000, delivery);
        sender.Start();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        sender.Stop();
      }
    });
  }
  for (std::thread& viewer : viewers) viewer.join();
  done = true;
  publisher.join();
  EXPECT_EQ(frames.SubscriberCount(), 0u);
  EXPECT_EQ(audio.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace lomund::session
