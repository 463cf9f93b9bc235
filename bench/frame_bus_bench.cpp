// FrameBus::Publish with 1, 8 and 32 subscribers, one of them stalled (it
// never reads, so it keeps overflowing); the others are drained by threads of
// their own. The producer must not wait on the stalled one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lomund/daemon/frame_bus.h"

namespace {

using lomund::daemon::FrameBus;

constexpr int kKeyframeInterval = 60;  // a share's 2 s at 30 fps
constexpr std::uint64_t kHistory = 105;  // a share's priming (15) plus 3 s

// One group of pictures, built once, published over and over.
std::vector<FrameBus::Frame> MakeGroupOfPictures() {
  std::vector<FrameBus::Frame> frames;
  for (int n = 0; n < kKeyframeInterval; ++n) {
    auto frame = std::make_shared<lomund::encode::EncodedFrame>();
    frame->data.assign(n == 0 ? 60'000 : 20'000, 0);
    frame->pts = n;
    frame->keyframe = n == 0;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The bus with its subscribers: the first stalled, the rest drained.
class Subscribers {
 public:
  Subscribers(FrameBus& bus, int count) : bus_(bus) {
    stalled_ = bus.Subscribe(8, 0);
    for (int i = 1; i < count; ++i) {
      auto subscription = bus.Subscribe(8, 0);
      readers_.emplace_back([this, subscription] {
        while (!stop_.load(std::memory_order_relaxed)) subscription->PopFor(20);
      });
      drained_.push_back(std::move(subscription));
    }
  }
  ~Subscribers() {
    stop_ = true;
    for (auto& reader : readers_) reader.join();
    for (auto& subscription : drained_) bus_.Unsubscribe(subscription);
    bus_.Unsubscribe(stalled_);
  }
  std::uint64_t StalledDropped() const { return stalled_->Dropped(); }

 private:
  FrameBus& bus_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<FrameBus::Subscription> stalled_;
  std::vector<std::shared_ptr<FrameBus::Subscription>> drained_;
  std::vector<std::thread> readers_;
};

// Paced like an encode thread: each publish finds the readers waiting, so it
// wakes every one of them. Only the Publish call is timed.
void BM_FrameBusPublish(benchmark::State& state) {
  const auto frames = MakeGroupOfPictures();
  FrameBus bus;
  bus.SetHistoryLimit(kHistory);
  Subscribers subscribers(bus, static_cast<int>(state.range(0)));
  std::size_t next = 0;
  std::chrono::nanoseconds worst{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bus.Publish(frames[next]);
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    worst = std::max(worst, took);
    next = next + 1 == frames.size() ? 0 : next + 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["worst_ns"] = static_cast<double>(worst.count());
  state.counters["stalled_dropped"] = static_cast<double>(subscribers.StalledDropped());
}
BENCHMARK(BM_FrameBusPublish)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(5000);

// Back to back: the readers are always busy, so a publish also meets them on
// their subscription locks.
void BM_FrameBusPublishBackToBack(benchmark::State& state) {
  const auto frames = MakeGroupOfPictures();
  FrameBus bus;
  bus.SetHistoryLimit(kHistory);
  Subscribers subscribers(bus, static_cast<int>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    bus.Publish(frames[next]);
    next = next + 1 == frames.size() ? 0 : next + 1;
  }
  state.counters["stalled_dropped"] = static_cast<double>(subscribers.StalledDropped());
}
BENCHMARK(BM_FrameBusPublishBackToBack)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace
