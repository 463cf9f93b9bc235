// Packets pushed together wake the capture thread once, when the pushing
// side says it is done; nothing wakes it while only the packet it holds waits.
// Pieces pushed together join into one packet, up to the packet size, and the
// packet the reader holds stays where it is while the queue grows and drops.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "packet_queue.h"

// Every allocation of the program is counted.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace lomund::platform::audio {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNoWait(0);
constexpr std::uint32_t kPacketFrames = 960;

struct Taken {
  std::vector<float> samples;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t played = 0;
};

// Stereo frames counting up from `first`: frame i holds first + i twice.
std::vector<float> Counting(std::uint32_t frames, float first) {
  std::vector<float> samples(std::size_t{frames} * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = first + static_cast<float>(i / 2);
  return samples;
}

class PacketQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue.Configure(2, 48000, kPacketFrames);
    queue.SetEvent(&event);
  }

  std::uint32_t NextPacket() {
    std::uint32_t frames = 0;
    EXPECT_EQ(queue.NextPacketSize(&frames), S_OK);
    return frames;
  }

  // Takes and releases the front packet.
  Taken Take() {
    Taken taken;
    const std::uint8_t* data = nullptr;
    EXPECT_EQ(queue.Front(&data, &taken.frames, &taken.flags, &taken.played), S_OK);
    const auto* samples = reinterpret_cast<const float*>(data);
    if (samples != nullptr) taken.samples.assign(samples, samples + std::size_t{taken.frames} * 2);
    EXPECT_EQ(queue.Release(taken.frames), S_OK);
    return taken;
  }

  AudioEvent event;
  PacketQueue queue;
  std::vector<float> samples = std::vector<float>(2 * 480, 0.25f);
};

TEST_F(PacketQueueTest, PacketsPushedTogetherWakeTheReaderOnce) {
  queue.Push(samples.data(), 480, 0);
  queue.PushSilence(240, 0);
  EXPECT_FALSE(event.Wait(kNoWait)) << "a push woke the reader before the rest came";
  queue.Notify();
  EXPECT_TRUE(event.Wait(kNoWait));
  EXPECT_FALSE(event.Wait(kNoWait)) << "two packets, two wakes";

  // One wake is enough: the reader finds both.
  EXPECT_EQ(NextPacket(), 480u);
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0, flags = 0;
  ASSERT_EQ(queue.Front(&data, &frames, &flags, nullptr), S_OK);
  EXPECT_EQ(flags, 0u);
  ASSERT_EQ(queue.Release(frames), S_OK);
  ASSERT_EQ(queue.Front(&data, &frames, &flags, nullptr), S_OK);
  EXPECT_EQ(frames, 240u);
  EXPECT_EQ(flags, 0x2u);
}

TEST_F(PacketQueueTest, NotifyWithNothingNewForTheReaderDoesNotWakeIt) {
  queue.Notify();
  EXPECT_FALSE(event.Wait(kNoWait)) << "woken for an empty queue";

  queue.Push(samples.data(), 480, 0);
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0, flags = 0;
  ASSERT_EQ(queue.Front(&data, &frames, &flags, nullptr), S_OK);
  queue.Notify();
  EXPECT_FALSE(event.Wait(kNoWait)) << "woken for the packet it holds";

  queue.Push(samples.data(), 480, 0);
  queue.Notify();
  EXPECT_TRUE(event.Wait(kNoWait)) << "not woken for the packet after the one it holds";
}

// Which pieces join: those pushed before the reader is woken, of one kind,
// while they fit the packet size.
TEST_F(PacketQueueTest, PiecesPushedTogetherJoinIntoOnePacket) {
  struct Piece {
    std::uint32_t frames;
    bool silent;
    bool notify_after;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<std::uint32_t> packets;  // frames of each packet read
  };
  const Case cases[] = {
      {"a fragment in three pieces", {{219, false, false}, {480, false, false}, {240, false, true}}, {939}},
      {"pieces past the packet size", {{480, false, false}, {480, false, false}, {16, false, true}}, {960, 16}},
      {"a wake in between", {{240, false, true}, {240, false, true}}, {240, 240}},
      {"sound, then silence, then sound", {{240, false, false}, {240, true, false}, {240, false, true}},
       {240, 240, 240}},
      {"silence in pieces", {{100, true, false}, {380, true, true}}, {480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue.Clear();
    float next = 1;
    std::int64_t played = 1000;
    std::vector<float> pushed;
    for (const Piece& piece : c.pieces) {
      if (piece.silent) {
        queue.PushSilence(piece.frames, played);
        pushed.insert(pushed.end(), std::size_t{piece.frames} * 2, 0.0f);
      } else {
        const std::vector<float> sound = Counting(piece.frames, next);
        queue.Push(sound.data(), piece.frames, played);
        pushed.insert(pushed.end(), sound.begin(), sound.end());
        next += static_cast<float>(piece.frames);
      }
      played += 100;
      if (piece.notify_after) queue.Notify();
    }
    std::vector<float> read;
    std::vector<std::uint32_t> packets;
    std::uint64_t first_played = 0;
    for (std::uint32_t frames = NextPacket(); frames != 0; frames = NextPacket()) {
      const Taken taken = Take();
      if (packets.empty()) first_played = taken.played;
      packets.push_back(taken.frames);
      read.insert(read.end(), taken.samples.begin(), taken.samples.end());
    }
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(read, pushed) << "samples lost, doubled or out of order";
    EXPECT_EQ(first_played, 1000u) << "a joined packet is played when its first piece is";
  }
}

// The packet the reader holds neither grows nor moves: pieces pushed while it
// is lent start a packet of their own, and the queue may grow and drop around
// it (the sanitizers see a held packet whose samples were freed).
TEST_F(PacketQueueTest, TheHeldPacketStaysWhileTheQueueGrowsAndDrops) {
  queue.Configure(2, 2000, kPacketFrames);
  const std::vector<float> first = Counting(480, 1);
  queue.Push(first.data(), 480, 0);
  queue.Notify();
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0, flags = 0;
  ASSERT_EQ(queue.Front(&data, &frames, &flags, nullptr), S_OK);
  for (int i = 0; i < 40; ++i) {
    const std::vector<float> more = Counting(100, 10000.0f + static_cast<float>(i) * 100);
    queue.Push(more.data(), 100, 0);
    queue.Notify();
  }
  const auto* held = reinterpret_cast<const float*>(data);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), held)) << "the held packet changed under the reader";
  ASSERT_EQ(frames, 480u);
  ASSERT_EQ(queue.Release(frames), S_OK);
  // What is left is the newest that fit the bound beside the held packet, in
  // order.
  std::uint32_t queued = 0;
  float expected = 0;
  bool in_order = true;
  for (std::uint32_t next = NextPacket(); next != 0; next = NextPacket()) {
    const Taken taken = Take();
    if (queued == 0) expected = taken.samples.front();
    for (std::size_t i = 0; i < taken.samples.size(); i += 2) {
      in_order = in_order && taken.samples[i] == expected;
      expected += 1;
    }
    queued += taken.frames;
  }
  EXPECT_TRUE(in_order);
  EXPECT_LE(480 + queued, 2000u);
  EXPECT_GT(480 + queued + 100, 2000u) << "more was dropped than the bound asks";
  EXPECT_EQ(expected, 10000.0f + 40 * 100) << "the newest samples were dropped";
}

// A steady capture, a fragment coming in pieces each turn and read after it,
// allocates nothing once the queue has seen a few turns.
TEST_F(PacketQueueTest, ASteadyCaptureAllocatesNothing) {
  const std::vector<float> sound = Counting(kPacketFrames, 1);
  const std::uint32_t turns[][3] = {{240, 16, 0}, {224, 480, 0}, {219, 480, 240}, {480, 0, 0}};
  const auto run = [&](int count) {
    for (int turn = 0; turn < count; ++turn) {
      for (const std::uint32_t frames : turns[turn % 4]) {
        if (frames != 0) queue.Push(sound.data(), frames, 0);
      }
      queue.Notify();
      EXPECT_TRUE(event.Wait(kNoWait));
      const std::uint8_t* data = nullptr;
      std::uint32_t frames = 0, flags = 0;
      while (queue.Front(&data, &frames, &flags, nullptr) == S_OK) EXPECT_EQ(queue.Release(frames), S_OK);
    }
  };
  run(40);
  const long before = g_allocations.load();
  run(1000);
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace lomund::platform::audio
