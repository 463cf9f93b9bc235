// The delivery of one stream to several players at once over real sockets:
// a player whose socket is full holds no other up, every player gets whole
// units in order, and players come and go while the stream is written.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/test/encoded_units.h"
#include "lomund/test/raw_rtsp_client.h"
#include "lomund/test/wait.h"

namespace lomund::daemon {
namespace {

using namespace std::chrono_literals;
using test::RawRtspClient;

constexpr std::uint32_t kFrameRtpTicks = 3000;  // a picture interval at 90 kHz

std::shared_ptr<const encode::EncodedFrame> Picture(std::int64_t index, std::size_t size) {
  return test::TestPicture(index, index % 30 == 0, size, static_cast<std::uint8_t>(index));
}

// Reads one player's pictures and checks each is whole: packets in
// sequence, the last one marked; with `every_picture`, also that each is one
// picture interval after the one before (no drop to a later keyframe).
class PictureReader {
 public:
  PictureReader(RawRtspClient& client, bool every_picture) : client_(client), every_picture_(every_picture) {}

  // Reads up to the end of the next picture; false when none came.
  bool NextPicture() {
    while (const auto got = client_.ReadFrame(30s)) {
      media::RtpPacket packet;
      if (got->channel != 0 || !media::ParseRtpPacket(got->payload, packet)) continue;
      if (sequence_) {
        EXPECT_EQ(packet.sequence, static_cast<std::uint16_t>(*sequence_ + 1)) << "a packet lost";
      }
      sequence_ = packet.sequence;
      if (!packet.marker) continue;
      if (timestamp_ && every_picture_) {
        // A tick either way: a picture's 100 ns time rounds to 90 kHz.
        EXPECT_NEAR(static_cast<double>(packet.timestamp - *timestamp_), kFrameRtpTicks, 1) << "not the next picture";
      }
      timestamp_ = packet.timestamp;
      return true;
    }
    return false;
  }

 private:
  RawRtspClient& client_;
  const bool every_picture_;
  std::optional<std::uint16_t> sequence_;
  std::optional<std::uint32_t> timestamp_;
};

class RtspStreamDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = std::make_shared<MediaStream>("delivery test", 30, 2000);
    const std::vector<std::uint8_t> parameter_sets = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC,
                                                      0xD9, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    stream_->SetParameterSets(parameter_sets);
    registry_.Publish("CODE", stream_);
    server_.Start(0);
  }

  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/s/CODE"; }

  bool Play(RawRtspClient& client, bool audio) {
    const std::string transport = "Transport: RTP/AVP/TCP;unicast\r\n";
    const auto ok = [](const std::optional<test::RtspResponse>& answer) { return answer && answer->status() == 200; };
    return ok(client.Request("DESCRIBE", Url(), 1)) &&
           ok(client.Request("SETUP", Url() + "/trackID=0", 2, transport)) &&
           (!audio || ok(client.Request("SETUP", Url() + "/trackID=1", 3, transport))) &&
           ok(client.Request("PLAY", Url(), 4));
  }

  std::shared_ptr<MediaStream> stream_;
  StreamRegistry registry_;
  RtspServer server_{[this](const std::string& path) { return registry_.Find(StreamKeyFromUrl(path)); }};
};

// A player that stops reading fills its socket; until the send time-out
// closes it, the other player of the stream still gets every picture, whole
// and in order, as fast as it reads. A delivery that waited on the full
// socket would give the reader nothing until the stalled player is closed.
TEST_F(RtspStreamDeliveryTest, AFullSocketHoldsNoOtherPlayerUp) {
  RawRtspClient stalled(server_.port());
  ASSERT_TRUE(Play(stalled, false));
  RawRtspClient reader(server_.port());
  ASSERT_TRUE(Play(reader, false));
  PictureReader pictures(reader, true);
  // Half a megabyte a picture: 30 of them fill the stalled player's socket
  // buffers, both ends' together, many times over.
  constexpr std::size_t kPictureBytes = 500'000;
  constexpr std::int64_t kFilling = 30;
  std::int64_t index = 0;
  for (; index < kFilling; ++index) {
    stream_->frames.Publish(Picture(index, kPictureBytes));
    ASSERT_TRUE(pictures.NextPicture()) << "picture " << index;
  }
  // Each picture follows once the reader has the one before: the pace is
  // the reader's, and the count while the stalled player is still there
  // does not rest on the machine's speed beyond the 5 s time-out.
  int read_beside_stalled = 0;
  for (; index < kFilling + 30 && stream_->frames.SubscriberCount() == 2; ++index) {
    stream_->frames.Publish(Picture(index, kPictureBytes));
    ASSERT_TRUE(pictures.NextPicture()) << "picture " << index;
    read_beside_stalled += stream_->frames.SubscriberCount() == 2 ? 1 : 0;
  }
  EXPECT_GE(read_beside_stalled, 10) << "the reader waited for the stalled player";
  // The stalled player is closed all the same, between two packets. Its
  // socket may have taken all it was given before the pictures above ran
  // out (the buses drop a slow player's backlog), and a player with nothing
  // to send is not closed: pictures go on until it is.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (; stream_->frames.SubscriberCount() == 2 && std::chrono::steady_clock::now() < give_up; ++index) {
    stream_->frames.Publish(Picture(index, kPictureBytes));
    ASSERT_TRUE(pictures.NextPicture()) << "picture " << index;
  }
  EXPECT_EQ(stream_->frames.SubscriberCount(), 1u) << "the stalled player was never closed";
  EXPECT_TRUE(stalled.WaitClosed(30s));
}

// Players join, play a moment and leave (by TEARDOWN or by closing) while
// the stream's delivery writes to the others; each gets whole pictures, and
// every subscription is gone at the end.
TEST_F(RtspStreamDeliveryTest, PlayersComeAndGoWhileTheStreamIsWritten) {
  stream_->SetAudioConfig({48000, 2, 128, {}});
  std::atomic<bool> publishing{true};
  auto publisher = std::async(std::launch::async, [&] {
    std::int64_t sound = 0;
    for (std::int64_t index = 0; publishing; ++index) {
      stream_->frames.Publish(Picture(index, 3000));
      for (; test::TestSound(sound)->pts < (index + 1) * test::kTestPictureTicks; ++sound) {
        stream_->audio.Publish(test::TestSound(sound));
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  constexpr int kPlayers = 4;
  constexpr int kVisits = 6;
  std::vector<std::future<void>> players;
  for (int player = 0; player < kPlayers; ++player) {
    players.push_back(std::async(std::launch::async, [&, player] {
      for (int visit = 0; visit < kVisits; ++visit) {
        RawRtspClient client(server_.port());
        ASSERT_TRUE(Play(client, true));
        // A player slower than the stream is dropped to its next keyframe.
        PictureReader pictures(client, false);
        for (int n = 0; n < 5; ++n) ASSERT_TRUE(pictures.NextPicture());
        if ((player + visit) % 2 == 0) {
          client.Send("TEARDOWN " + Url() + " RTSP/1.0\r\nCSeq: 9\r\n\r\n");
          EXPECT_TRUE(client.WaitClosed(30s));
        }
      }
    }));
  }
  for (auto& player : players) player.get();
  publishing = false;
  publisher.get();
  EXPECT_TRUE(test::WaitUntil([&] { return stream_->frames.SubscriberCount() == 0; }, 30s));
  EXPECT_TRUE(test::WaitUntil([&] { return stream_->audio.SubscriberCount() == 0; }, 30s));
}

}  // namespace
}  // namespace lomund::daemon
