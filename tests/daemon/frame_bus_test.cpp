#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus_media.h"
#include "lomund/daemon/frame_bus.h"

namespace {

using lomund::daemon::FrameBus;
using lomund::test::NumberedFrame;
using lomund::test::Range;

constexpr char kNoKeyframeWarning[] = "no keyframe in 15 frames of history. It will start unbuffered.";

// Publishes frames first..last, keyframes where listed.
void PublishRun(FrameBus& bus, std::int64_t first, std::int64_t last, const std::set<std::int64_t>& keyframes) {
  for (std::int64_t n = first; n <= last; ++n) bus.Publish(NumberedFrame(n, keyframes.contains(n)));
}

// Pops everything queued, without waiting.
std::vector<std::int64_t> Drain(FrameBus::Subscription& subscription) {
  std::vector<std::int64_t> numbers;
  while (auto frame = subscription.PopFor(0)) numbers.push_back(frame->pts);
  return numbers;
}

TEST(FrameBus, PrimingChoosesTheNewestKeyframeLeavingEnoughFrames) {
  const struct {
    std::uint64_t history_limit;
    std::set<std::int64_t> keyframes;  // among frames 0..99
    std::uint64_t want_frames;
    std::uint64_t primed;  // the run is frames 100 - primed .. 99
  } rows[] = {
      {100, {0, 60}, 15, 40},
      {100, {0, 60}, 50, 100},
      {100, {0, 60}, 200, 100},
      {100, {0, 30, 60}, 15, 40},
      {100, {0, 30, 60}, 50, 70},
      {100, {0, 30, 60}, 40, 40},  // a run of exactly want_frames qualifies
      {100, {}, 15, 0},
      {0, {0, 60}, 15, 0},
      {15, {0, 60, 90}, 200, 10},  // only frames 85..99 are kept
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "limit " << row.history_limit << " want " << row.want_frames);
    FrameBus bus;
    bus.SetHistoryLimit(row.history_limit);
    PublishRun(bus, 0, 99, row.keyframes);

    testing::internal::CaptureStderr();
    const auto subscription = bus.Subscribe(8, row.want_frames);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(subscription->PrimedCount(), row.primed);
    EXPECT_EQ(Drain(*subscription), Range(100 - static_cast<std::int64_t>(row.primed), 99));
    EXPECT_EQ(log.find("could not prime a new subscriber - ") != std::string::npos, row.primed == 0) << log;
    if (row.primed == 0 && row.want_frames == 15) {
      EXPECT_NE(log.find(kNoKeyframeWarning), std::string::npos) << log;
    }
  }
}

TEST(FrameBus, LoweringTheHistoryLimitTrimsAtOnce) {
  FrameBus bus;
  bus.SetHistoryLimit(100);
  PublishRun(bus, 0, 99, {0, 50, 90});
  bus.SetHistoryLimit(15);  // keeps 85..99
  const auto subscription = bus.Subscribe(8, 200);
  EXPECT_EQ(Drain(*subscription), Range(90, 99));
}

TEST(FrameBus, UnprimedSubscriptionStartsAtTheNextKeyframe) {
  FrameBus bus;
  bus.SetHistoryLimit(100);
  PublishRun(bus, 0, 9, {});
  testing::internal::CaptureStderr();
  const auto subscription = bus.Subscribe(8, 15);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(kNoKeyframeWarning), std::string::npos);

  PublishRun(bus, 10, 11, {});
  EXPECT_EQ(subscription->FirstQueuedPts(), -1);
  PublishRun(bus, 12, 14, {12});
  EXPECT_EQ(subscription->FirstQueuedPts(), 12);
  EXPECT_EQ(Drain(*subscription), Range(12, 14));
  EXPECT_EQ(subscription->Dropped(), 0u);
  EXPECT_EQ(subscription->PrimedCount(), 0u);
}

TEST(FrameBus, OverflowEmptiesTheQueueAndWaitsForTheNextKeyframe) {
  FrameBus bus;
  const auto subscription = bus.Subscribe(8, 0);
  PublishRun(bus, 0, 8, {1});  // frame 0 comes before any keyframe: ignored
  EXPECT_EQ(subscription->Dropped(), 0u);
  EXPECT_EQ(subscription->FirstQueuedPts(), 1);

  bus.Publish(NumberedFrame(9, true));  // the 9th queued frame: overflow, lost itself
  EXPECT_EQ(subscription->Dropped(), 9u);
  EXPECT_EQ(subscription->FirstQueuedPts(), -1);
  EXPECT_EQ(subscription->PopFor(0), nullptr);

  // Frames skipped until the next keyframe are lost to the player as well.
  PublishRun(bus, 10, 13, {12});
  EXPECT_EQ(Drain(*subscription), Range(12, 13));
  EXPECT_EQ(subscription->Dropped(), 11u);
}

// Numbered frames are 5 bytes: a bound of 60 bytes holds 12 of them. The
// history drops its oldest frames beyond it up to the next keyframe; a queue
// overflows at it as when full.
TEST(FrameBus, ByteLimitBoundsTheHistoryAndTheQueues) {
  FrameBus bus;
  bus.SetHistoryLimit(100);
  bus.SetByteLimit(60);
  const auto early = bus.Subscribe(100, 0);
  PublishRun(bus, 0, 29, {0, 10, 20, 25});
  EXPECT_EQ(Drain(*early), Range(20, 29));  // 0-11 queued, 12 overflowed, 20 began again
  EXPECT_EQ(early->Dropped(), 20u);

  const auto late = bus.Subscribe(8, 100);
  EXPECT_EQ(Drain(*late), Range(20, 29));  // 18-29 kept, 18 and 19 before no keyframe

  bus.SetByteLimit(30);  // trims at once
  const auto later = bus.Subscribe(8, 100);
  EXPECT_EQ(Drain(*later), Range(25, 29));
}

// Every frame from the first keyframe on is either popped or counted.
TEST(FrameBus, DroppedCountsEveryFrameThePlayerDoesNotGet) {
  FrameBus bus;
  const auto subscription = bus.Subscribe(8, 0);
  std::uint64_t popped = 0;
  std::int64_t n = 0;
  for (int round = 0; round < 3; ++round) {
    // A stalled player: 40 frames with a keyframe every 30, none popped.
    for (int i = 0; i < 40; ++i, ++n) bus.Publish(NumberedFrame(n, n % 30 == 0));
    popped += Drain(*subscription).size();
  }
  EXPECT_EQ(popped + subscription->Dropped(), static_cast<std::uint64_t>(n));
  EXPECT_GT(subscription->Dropped(), 8u * 3);
}

TEST(FrameBus, CapacityRisesForThePrimedRunAndReturnsOnceCaughtUp) {
  FrameBus bus;
  bus.SetHistoryLimit(100);
  PublishRun(bus, 0, 39, {0});
  const auto subscription = bus.Subscribe(8, 15);
  ASSERT_EQ(subscription->PrimedCount(), 40u);

  ASSERT_EQ(subscription->PopFor(0)->pts, 0);
  bus.Publish(NumberedFrame(40, false));  // 40 queued: room only under the raised capacity
  EXPECT_EQ(subscription->Dropped(), 0u);
  for (std::int64_t n = 1; n <= 32; ++n) ASSERT_EQ(subscription->PopFor(0)->pts, n);
  // 8 left: nominal again, so the next frame overflows.
  bus.Publish(NumberedFrame(41, false));
  EXPECT_EQ(subscription->Dropped(), 9u);
  EXPECT_EQ(subscription->PopFor(0), nullptr);
  EXPECT_EQ(subscription->PrimedCount(), 40u);
}

TEST(FrameBus, PrimedRunKeepsTheNominalRoomForFramesBeforeTheFirstPop) {
  FrameBus bus;
  bus.SetHistoryLimit(100);
  PublishRun(bus, 0, 39, {0});
  const auto subscription = bus.Subscribe(8, 15);
  ASSERT_EQ(subscription->PrimedCount(), 40u);
  PublishRun(bus, 40, 47, {});  // the consumer has not started yet
  EXPECT_EQ(subscription->Dropped(), 0u);
  EXPECT_EQ(Drain(*subscription), Range(0, 47));
}

TEST(FrameBus, PopForWaitsForAFrameAndReturnsAtOnceWhenClosed) {
  FrameBus bus;
  const auto subscription = bus.Subscribe(8, 0);
  std::thread publisher([&bus] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus.Publish(NumberedFrame(7, true));
  });
  const auto frame = subscription->PopFor(10'000);
  publisher.join();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->pts, 7);

  std::thread closer([&bus] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(subscription->PopFor(60'000), nullptr);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(subscription->IsClosed());
}

TEST(FrameBus, ClosedBusHandsOutClosedSubscriptionsAndReachesNobody) {
  FrameBus bus;
  bus.SetHistoryLimit(10);
  const auto before = bus.Subscribe(8, 0);
  PublishRun(bus, 0, 3, {0});
  bus.Close();
  EXPECT_TRUE(before->IsClosed());
  EXPECT_EQ(before->FirstQueuedPts(), -1);
  EXPECT_EQ(bus.SubscriberCount(), 0u);

  const auto after = bus.Subscribe(8, 15);
  EXPECT_TRUE(after->IsClosed());
  EXPECT_EQ(after->PrimedCount(), 0u);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  PublishRun(bus, 4, 5, {4});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(after->PopFor(60'000), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(before->PopFor(0), nullptr);
}

TEST(FrameBus, UnsubscribeClosesAndRemovesOnlyThatSubscription) {
  FrameBus bus;
  const auto first = bus.Subscribe(8, 0);
  const auto second = bus.Subscribe(8, 0);
  EXPECT_EQ(bus.SubscriberCount(), 2u);
  bus.Unsubscribe(first);
  bus.Unsubscribe(first);
  bus.Unsubscribe(nullptr);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  EXPECT_TRUE(first->IsClosed());
  PublishRun(bus, 0, 1, {0});
  EXPECT_EQ(Drain(*first), std::vector<std::int64_t>{});
  EXPECT_EQ(Drain(*second), Range(0, 1));
}

TEST(FrameBus, EndSubscriptionsKeepsTheBusOpenWithItsHistory) {
  FrameBus bus;
  bus.SetHistoryLimit(20);
  const auto old_subscription = bus.Subscribe(8, 0);
  PublishRun(bus, 0, 4, {0});
  bus.EndSubscriptions();
  EXPECT_TRUE(old_subscription->IsClosed());
  EXPECT_EQ(bus.SubscriberCount(), 0u);

  const auto fresh = bus.Subscribe(8, 3);
  PublishRun(bus, 5, 6, {});
  EXPECT_EQ(Drain(*fresh), Range(0, 6));
}

}  // namespace
