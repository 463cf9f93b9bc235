/*
 * Checks the registry that maps a code to a shared media stream. Publish puts a stream under a
 * code, Find looks it up, and Withdraw removes the entry and closes the subscriptions of that
 * stream's buses. Unpublish hands the stream back, and EndSubscriptions is then called on its own
 * to close the players. Each test subscribes players before it acts on the registry, then checks
 * which subscriptions are closed and what Find still returns. Captured stderr shows that publish
 * and withdraw are logged and that calls which change nothing log nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bus_media.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/log.h"

namespace {

using lomund::daemon::MediaStream;
using lomund::daemon::StreamRegistry;
using lomund::test::NumberedFrame;

// Streams here differ only by label, which appears in the log lines and in label(); the 30 is the
// rate that fps() later reports.
std::shared_ptr<MediaStream> MakeStream(const std::string& label) {
  return std::make_shared<MediaStream>(label, 30, 6000);
}

class StreamRegistryTest : public testing::Test {
 protected:
  // Info level keeps the publish and withdraw lines that the tests search for in stderr from being
  // filtered out.
  void SetUp() override { lomund::SetLogLevel(lomund::LogLevel::Info); }
  StreamRegistry registry_;
};

TEST_F(StreamRegistryTest, PublishFindWithdraw) {
  const auto stream = MakeStream("sharing Desk");
  // Capture starts just before Publish, so the publish line with its label and token is the text
  // searched.
  testing::internal::CaptureStderr();
  registry_.Publish("ABC", stream);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("publish label=sharing Desk token=ABC"), std::string::npos);
  EXPECT_EQ(registry_.Find("ABC"), stream);
  // Lookup is case-sensitive: the lower-case code finds nothing.
  EXPECT_EQ(registry_.Find("abc"), nullptr);

  testing::internal::CaptureStderr();
  registry_.Withdraw("ABC");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("withdraw label=sharing Desk"), std::string::npos);
  EXPECT_EQ(registry_.Find("ABC"), nullptr);
}

TEST_F(StreamRegistryTest, WithdrawingAnUnknownTokenDoesNothing) {
  registry_.Publish("ABC", MakeStream("sharing Desk"));
  testing::internal::CaptureStderr();
  registry_.Withdraw("XYZ");
  // Withdrawing a code that was never published leaves the other entry in place and writes no log
  // line at all.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(registry_.Find("ABC"), nullptr);
}

// Two streams published in turn under "ABC", each with a player.
struct ReplacedStream {
  // The second Publish under the same code takes over the entry, but as the tests below show, it
  // does not close the first stream's players.
  explicit ReplacedStream(StreamRegistry& registry) {
    registry.Publish("ABC", first);
    registry.Publish("ABC", second);
  }
  std::shared_ptr<MediaStream> first = MakeStream("watching ABC");
  std::shared_ptr<MediaStream> second = MakeStream("sharing Desk");
  // Members are initialised before the constructor body runs, so both players are subscribed
  // before either stream is published.
  std::shared_ptr<lomund::daemon::FrameBus::Subscription> first_player = first->frames.Subscribe(8, 0);
  std::shared_ptr<lomund::daemon::FrameBus::Subscription> second_player = second->frames.Subscribe(8, 0);
};

TEST_F(StreamRegistryTest, ReplacedStreamStaysOpenAndWithdrawClosesOnlyTheSecond) {
  const ReplacedStream streams(registry_);
  const auto& [first, second, first_player, second_player] = streams;
  // Find returns the stream published last under the code.
  EXPECT_EQ(registry_.Find("ABC"), second);
  registry_.Withdraw("ABC");
  EXPECT_FALSE(first_player->IsClosed());
  EXPECT_TRUE(second_player->IsClosed());
  // The replaced stream's bus still delivers: a frame published after the withdraw is there for a
  // zero-wait pop.
  first->frames.Publish(NumberedFrame(0, true));
  EXPECT_NE(first_player->PopFor(0), nullptr);
}

// The end of a replaced stream closes only its own players; the stream now
// under the code stays published and open until it is withdrawn by name too.
TEST_F(StreamRegistryTest, WithdrawingAReplacedStreamByNameLeavesItsSuccessorServed) {
  const ReplacedStream streams(registry_);
  const auto& [replaced, live, replaced_player, live_player] = streams;

  // Withdraw given a stream closes that stream's players even though it no longer holds the code,
  // and leaves the entry of the stream that does.
  registry_.Withdraw("ABC", replaced);
  EXPECT_TRUE(replaced_player->IsClosed());
  EXPECT_FALSE(live_player->IsClosed());
  EXPECT_EQ(registry_.Find("ABC"), live);

  registry_.Withdraw("ABC", live);
  EXPECT_TRUE(live_player->IsClosed());
  EXPECT_EQ(registry_.Find("ABC"), nullptr);
}

TEST_F(StreamRegistryTest, WithdrawnStreamStaysReadableThroughAHeldReference) {
  std::weak_ptr<MediaStream> watcher;
  std::shared_ptr<MediaStream> held;
  std::shared_ptr<lomund::daemon::FrameBus::Subscription> player;
  {
    // The inner scope drops this test's own pointer, so afterwards only the registry owns the
    // stream; watcher shows when the last owner is gone.
    auto stream = MakeStream("sharing Desk");
    const std::uint8_t sps[] = {0, 0, 0, 1, 0x67};
    stream->SetParameterSets(sps);
    watcher = stream;
    registry_.Publish("ABC", std::move(stream));
  }
  held = registry_.Find("ABC");  // as a player session looks it up
  player = held->frames.Subscribe(8, 0);
  registry_.Withdraw("ABC");

  // After the withdraw, the subscription is closed and empty, yet the stream stays readable
  // through held, and the five-byte parameter set comes back whole.
  EXPECT_TRUE(player->IsClosed());
  EXPECT_EQ(player->PopFor(0), nullptr);
  EXPECT_EQ(held->label(), "sharing Desk");
  EXPECT_EQ(held->fps(), 30u);
  EXPECT_EQ(held->GetParameterSets().size(), 5u);
  // Dropping held releases the last owner, which shows the registry kept no reference after
  // Withdraw.
  held.reset();
  EXPECT_TRUE(watcher.expired());
}

TEST_F(StreamRegistryTest, UnpublishThenEndSubscriptionsKeepsTheStreamServing) {
  const auto stream = MakeStream("sharing Desk");
  stream->SetPriming(15, 500);
  registry_.Publish("OLD", stream);
  const auto frames = stream->frames.Subscribe(8, 0);
  const auto audio = stream->audio.Subscribe(32, -1);

  testing::internal::CaptureStderr();
  // Unpublish returns the stream once and nullptr on a repeat, logging nothing either time;
  // closing the players is left to EndSubscriptions.
  EXPECT_EQ(registry_.Unpublish("OLD"), stream);
  EXPECT_EQ(registry_.Unpublish("OLD"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  stream->EndSubscriptions();
  EXPECT_TRUE(frames->IsClosed());
  EXPECT_TRUE(audio->IsClosed());

  // The same stream object serves again under a new code: a frame published after the fresh
  // subscription reaches it with its pts intact.
  registry_.Publish("NEW", stream);
  const auto fresh = stream->frames.Subscribe(8, 0);
  stream->frames.Publish(NumberedFrame(1, true));
  const auto frame = fresh->PopFor(0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->pts, 1);
}

}  // namespace
