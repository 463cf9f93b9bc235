// Both buses ring a subscription's doorbell as they queue and as they close
// it, so one consumer can sleep on both at once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "bus_media.h"
#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/doorbell.h"

namespace {

using namespace std::chrono_literals;
using lomund::Doorbell;
using lomund::daemon::AudioBus;
using lomund::daemon::FrameBus;
using lomund::test::NumberedFrame;
using lomund::test::NumberedUnit;
using Clock = std::chrono::steady_clock;

// Whether the doorbell had been rung: a rung one ends a long wait at once,
// an unrung one only at a short deadline.
bool WasRung(Doorbell& doorbell) {
  const Clock::time_point start = Clock::now();
  doorbell.WaitUntil(start + 200ms);
  return Clock::now() - start < 200ms;
}

struct Buses {
  FrameBus frames;
  AudioBus audio;
  std::shared_ptr<FrameBus::Subscription> video = frames.Subscribe(8, 0);
  std::shared_ptr<AudioBus::Subscription> sound = audio.Subscribe(32, -1);
  std::shared_ptr<Doorbell> doorbell = std::make_shared<Doorbell>();

  Buses() {
    video->RingOnChange(doorbell);
    sound->RingOnChange(doorbell);
  }
};

TEST(BusDoorbell, RingsWhenSomethingIsQueuedOrTheSubscriptionCloses) {
  const struct {
    const char* what;
    std::function<void(Buses&)> act;
    bool rings;
  } rows[] = {
      {"keyframe queued", [](Buses& b) { b.frames.Publish(NumberedFrame(0, true)); }, true},
      {"frame before the first keyframe", [](Buses& b) { b.frames.Publish(NumberedFrame(0, false)); }, false},
      {"audio unit queued", [](Buses& b) { b.audio.Publish(NumberedUnit(0)); }, true},
      {"frame bus closed", [](Buses& b) { b.frames.Close(); }, true},
      {"audio bus closed", [](Buses& b) { b.audio.Close(); }, true},
      {"video unsubscribed", [](Buses& b) { b.frames.Unsubscribe(b.video); }, true},
      {"audio subscriptions ended", [](Buses& b) { b.audio.EndSubscriptions(); }, true},
      {"nothing", [](Buses&) {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Buses buses;
    row.act(buses);
    EXPECT_EQ(WasRung(*buses.doorbell), row.rings);
  }
}

// A subscription whose items may wait lets the consumer sleep on until the
// item's time is up; closing it still rings at once.
TEST(BusDoorbell, QueuedItemMayWaitItsTimeButClosingRingsAtOnce) {
  Buses buses;
  buses.sound->RingOnChange(buses.doorbell, 300ms);
  const Clock::time_point published = Clock::now();
  buses.audio.Publish(NumberedUnit(0));
  buses.doorbell->WaitUntil(published + 60s);
  const Clock::duration took = Clock::now() - published;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(WasRung(*buses.doorbell));

  buses.audio.Publish(NumberedUnit(1));
  buses.audio.Close();
  EXPECT_TRUE(WasRung(*buses.doorbell));
}

}  // namespace
