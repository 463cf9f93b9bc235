#include <gtest/gtest.h>

#include <vector>

#include "bus_media.h"
#include "lomund/daemon/audio_bus.h"

namespace {

using lomund::daemon::AudioBus;
using lomund::test::NumberedUnit;
using lomund::test::Range;

void PublishRange(AudioBus& bus, std::int64_t first, std::int64_t last) {
  for (std::int64_t n = first; n <= last; ++n) bus.Publish(NumberedUnit(n));
}

std::vector<std::int64_t> Drain(AudioBus::Subscription& subscription) {
  std::vector<std::int64_t> numbers;
  while (auto unit = subscription.TryPop()) numbers.push_back(unit->pts);
  return numbers;
}

TEST(AudioBus, FullSubscriptionDropsItsOldestUnit) {
  AudioBus bus;
  const auto subscription = bus.Subscribe(32, -1);
  PublishRange(bus, 0, 31);
  EXPECT_EQ(subscription->Dropped(), 0u);
  bus.Publish(NumberedUnit(32));
  EXPECT_EQ(subscription->Dropped(), 1u);
  EXPECT_EQ(Drain(*subscription), Range(1, 32));
  EXPECT_EQ(subscription->TryPop(), nullptr);
}

TEST(AudioBus, PrimingTakesTheHistoryFromSincePts) {
  const struct {
    std::uint64_t history_limit;
    std::int64_t since_pts;
    std::int64_t first_primed;  // the run is first_primed..9; none when above 9
  } rows[] = {
      {10, -1, 10}, {10, -5, 10}, {10, 0, 0}, {10, 5, 5}, {10, 9, 9}, {10, 10, 10}, {4, 0, 6}, {0, 0, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "limit " << row.history_limit << " since " << row.since_pts);
    AudioBus bus;
    bus.SetHistoryLimit(row.history_limit);
    PublishRange(bus, 0, 9);
    const auto subscription = bus.Subscribe(32, row.since_pts);
    EXPECT_EQ(subscription->PrimedCount(), static_cast<std::uint64_t>(10 - row.first_primed));
    bus.Publish(NumberedUnit(10));
    EXPECT_EQ(Drain(*subscription), Range(row.first_primed, 10));
  }
}

TEST(AudioBus, PrimingTakesTheUnitStillPlayingAtSincePts) {
  const struct {
    std::int64_t since_pts;
    std::vector<std::int64_t> primed;
  } rows[] = {{15, {10, 20, 30}}, {20, {20, 30}}, {19, {10, 20, 30}}, {40, {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.since_pts);
    AudioBus bus;
    bus.SetHistoryLimit(10);
    for (std::int64_t pts = 0; pts <= 30; pts += 10) {
      auto unit = std::make_shared<lomund::encode::EncodedAudioFrame>();
      unit->pts = pts;
      unit->duration = 10;
      bus.Publish(std::move(unit));
    }
    const auto subscription = bus.Subscribe(32, row.since_pts);
    EXPECT_EQ(Drain(*subscription), row.primed);
  }
}

TEST(AudioBus, PrimedSubscriptionKeepsRoomForItsRunAndSixteenMore) {
  AudioBus bus;
  bus.SetHistoryLimit(40);
  PublishRange(bus, 0, 39);
  const auto subscription = bus.Subscribe(32, 0);
  ASSERT_EQ(subscription->PrimedCount(), 40u);

  PublishRange(bus, 40, 55);  // 56 queued
  EXPECT_EQ(subscription->Dropped(), 0u);
  bus.Publish(NumberedUnit(56));
  EXPECT_EQ(subscription->Dropped(), 1u);

  // Draining does not lower the capacity again.
  EXPECT_EQ(Drain(*subscription), Range(1, 56));
  PublishRange(bus, 57, 112);
  EXPECT_EQ(subscription->Dropped(), 1u);
  bus.Publish(NumberedUnit(113));
  EXPECT_EQ(subscription->Dropped(), 2u);
  EXPECT_EQ(subscription->PrimedCount(), 40u);
}

TEST(AudioBus, CapacityZeroHoldsOneUnit) {
  AudioBus bus;
  const auto subscription = bus.Subscribe(0, -1);
  PublishRange(bus, 0, 2);
  EXPECT_EQ(subscription->Dropped(), 2u);
  EXPECT_EQ(Drain(*subscription), Range(2, 2));
}

TEST(AudioBus, PublishAfterCloseIsIgnored) {
  AudioBus bus;
  bus.SetHistoryLimit(10);
  const auto subscription = bus.Subscribe(32, -1);
  PublishRange(bus, 0, 2);
  bus.Close();
  EXPECT_TRUE(subscription->IsClosed());
  EXPECT_EQ(subscription->TryPop(), nullptr);
  EXPECT_EQ(bus.SubscriberCount(), 0u);

  PublishRange(bus, 3, 5);
  const auto late = bus.Subscribe(32, 0);
  EXPECT_TRUE(late->IsClosed());
  EXPECT_EQ(late->PrimedCount(), 0u);
  EXPECT_EQ(late->TryPop(), nullptr);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

TEST(AudioBus, UnsubscribeAndEndSubscriptions) {
  AudioBus bus;
  bus.SetHistoryLimit(10);
  const auto first = bus.Subscribe(32, -1);
  const auto second = bus.Subscribe(32, -1);
  bus.Unsubscribe(first);
  bus.Unsubscribe(nullptr);
  EXPECT_TRUE(first->IsClosed());
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  PublishRange(bus, 0, 1);
  EXPECT_EQ(Drain(*first), std::vector<std::int64_t>{});

  bus.EndSubscriptions();
  EXPECT_TRUE(second->IsClosed());
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  const auto fresh = bus.Subscribe(32, 0);  // the history survives
  bus.Publish(NumberedUnit(2));
  EXPECT_EQ(Drain(*fresh), Range(0, 2));
}

}  // namespace
