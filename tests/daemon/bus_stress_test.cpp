// Consumers subscribe and unsubscribe while one producer publishes numbered
// frames at full speed. Built and run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bus_media.h"
#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"

namespace {

using lomund::daemon::AudioBus;
using lomund::daemon::FrameBus;
using lomund::test::NumberedFrame;
using lomund::test::NumberedUnit;

constexpr std::int64_t kKeyframeInterval = 10;
constexpr std::uint64_t kHistory = 60;
constexpr std::uint64_t kWantFrames = 15;
constexpr int kConsumers = 4;
constexpr int kCyclesPerConsumer = 150;

// What one consumer saw: each pop with the drop count read just before and
// just after it.
struct Pop {
  std::int64_t number;
  bool keyframe;
  std::uint64_t dropped_before;
  std::uint64_t dropped_after;
};

struct Totals {
  std::atomic<int> primed_runs{0};
  std::atomic<int> overflows{0};
  std::atomic<long> consecutive{0};
};

// A primed run first (a keyframe, then consecutive numbers), then strictly
// consecutive numbers; a gap only where an overflow was counted, and always
// followed by a keyframe.
void CheckCycle(const std::vector<Pop>& pops, std::uint64_t primed, Totals& totals) {
  if (pops.empty()) return;
  EXPECT_TRUE(pops[0].keyframe) << "first frame " << pops[0].number;
  if (primed != 0) {
    EXPECT_GE(primed, kWantFrames);
    EXPECT_LT(primed, kWantFrames + kKeyframeInterval);
    if (pops[0].dropped_after == 0) ++totals.primed_runs;
  }
  for (std::size_t i = 1; i < pops.size(); ++i) {
    const Pop& previous = pops[i - 1];
    const Pop& pop = pops[i];
    if (pop.number == previous.number + 1) {
      ++totals.consecutive;
      continue;
    }
    ASSERT_GT(pop.number, previous.number) << "out of order";
    EXPECT_GT(pop.dropped_after, previous.dropped_before)
        << "frames " << previous.number + 1 << ".." << pop.number - 1 << " lost without an overflow";
    EXPECT_TRUE(pop.keyframe) << "resumed at " << pop.number;
    ++totals.overflows;
  }
}

TEST(BusStress, FrameSubscribersSeeTheirPrimedRunThenConsecutiveFrames) {
  FrameBus bus;
  bus.SetHistoryLimit(kHistory);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> published{0};
  std::thread producer([&] {
    for (std::int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      bus.Publish(NumberedFrame(n, n % kKeyframeInterval == 0));
      published.store(n + 1, std::memory_order_relaxed);
      if (n % 64 == 0) std::this_thread::yield();
    }
  });
  while (published.load() < static_cast<std::int64_t>(kHistory)) std::this_thread::yield();

  Totals totals;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (int cycle = 0; cycle < kCyclesPerConsumer; ++cycle) {
        const auto subscription = bus.Subscribe(8, kWantFrames);
        const std::uint64_t primed = subscription->PrimedCount();
        std::vector<Pop> pops;
        const int wanted = 10 + (cycle * 7 + c) % 50;
        const bool slow = (cycle + c) % 3 == 0;  // falls behind and overflows
        while (static_cast<int>(pops.size()) < wanted) {
          const std::uint64_t before = subscription->Dropped();
          const auto frame = subscription->PopFor(1000);
          if (!frame) break;
          pops.push_back({frame->pts, frame->keyframe, before, subscription->Dropped()});
          if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        bus.Unsubscribe(subscription);
        EXPECT_TRUE(subscription->IsClosed());
        CheckCycle(pops, primed, totals);
      }
    });
  }
  for (auto& consumer : consumers) consumer.join();
  stop = true;
  producer.join();

  EXPECT_EQ(bus.SubscriberCount(), 0u);
  EXPECT_GT(totals.primed_runs.load(), 0);
  EXPECT_GT(totals.consecutive.load(), 1000);
  RecordProperty("primed_runs", totals.primed_runs.load());
  RecordProperty("overflows", totals.overflows.load());
}

TEST(BusStress, AudioSubscribersSeeTheirPrimedUnitsThenConsecutiveUnits) {
  AudioBus bus;
  bus.SetHistoryLimit(64);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> published{0};
  std::thread producer([&] {
    for (std::int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      bus.Publish(NumberedUnit(n));
      published.store(n + 1, std::memory_order_relaxed);
      if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  while (published.load() < 64) std::this_thread::yield();

  std::atomic<long> consecutive{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (int cycle = 0; cycle < kCyclesPerConsumer; ++cycle) {
        const std::int64_t since = published.load() - 20;
        const auto subscription = bus.Subscribe(32, since);
        std::vector<Pop> pops;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
          const std::uint64_t before = subscription->Dropped();
          if (const auto unit = subscription->TryPop()) {
            pops.push_back({unit->pts, true, before, subscription->Dropped()});
          } else {
            std::this_thread::yield();
          }
        }
        bus.Unsubscribe(subscription);
        if (pops.empty()) continue;
        EXPECT_GE(subscription->PrimedCount(), 20u);
        EXPECT_GE(pops[0].number, since);
        for (std::size_t i = 1; i < pops.size(); ++i) {
          if (pops[i].number == pops[i - 1].number + 1) {
            ++consecutive;
            continue;
          }
          ASSERT_GT(pops[i].number, pops[i - 1].number);
          EXPECT_GT(pops[i].dropped_after, pops[i - 1].dropped_before);
        }
      }
    });
  }
  for (auto& consumer : consumers) consumer.join();
  stop = true;
  producer.join();
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  EXPECT_GT(consecutive.load(), 1000);
}

}  // namespace
