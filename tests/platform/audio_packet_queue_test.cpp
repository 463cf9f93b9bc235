// Packets pushed together wake the capture thread once, when the pushing
// side says it is done; nothing wakes it while only the packet it holds waits.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "packet_queue.h"

namespace lomund::platform::audio {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNoWait(0);

class PacketQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue.Configure(2, 48000);
    queue.SetEvent(&event);
  }

  std::uint32_t NextPacket() {
    std::uint32_t frames = 0;
    EXPECT_EQ(queue.NextPacketSize(&frames), S_OK);
    return frames;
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

}  // namespace
}  // namespace lomund::platform::audio
