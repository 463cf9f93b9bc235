// A watch's receiving end over a real connected link pair (inside the test
// namespace), played by ffprobe through the watch's RTSP server, while the
// sharer's RTP times wrap at 2^32: as a sharer whose times start at random
// does in about half of all six-hour shares.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lomund/daemon/media_stream.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/rtcp_sender_report.h"
#include "lomund/session/peer_receiver.h"
#include "lomund/test/ffprobe_rows.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/player_process.h"
#include "lomund/test/rtp_units.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "lomund/transport/rtp_ids.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;

// The sharer's RTP times at its first picture: video wraps 2 s later, sound
// 2.5 s later.
constexpr std::uint32_t kVideoStart = static_cast<std::uint32_t>((1ULL << 32) - 2 * 90'000);
constexpr std::uint32_t kAudioStart = static_cast<std::uint32_t>((1ULL << 32) - 5 * 48'000 / 2);
constexpr std::uint64_t kNtpStart = 0xEC00000000000000ull;
constexpr int kPictures = 6 * 30;

// The sharer: pictures at 30 per second and the sound up to each, with a
// sender report on each track once a second of media time, all sent through
// the offering link. The first picture, a keyframe, goes alone: the rest
// follow once `go` holds.
void Share(transport::PeerLink& link, const std::function<bool()>& go) {
  const auto pictures = test::SplitH264AccessUnits(test::ReadBytes(test::H264Fixture()));
  const auto sounds = test::SplitAdtsFrames(test::ReadBytes(test::AacFixture()));
  media::H264RtpPacketizer video({transport::kVideoPayloadType, transport::kVideoSsrc, 1200, 1});
  media::AacRtpPacketizer audio({transport::kAudioPayloadType, transport::kAudioSsrc, 1200, 1});
  std::vector<media::Bytes> packets;
  const auto send = [&](std::size_t (transport::PeerLink::*send)(std::span<const transport::PacketView>)) {
    std::vector<transport::PacketView> views(packets.begin(), packets.end());
    (link.*send)(views);
    packets.clear();
  };
  std::uint32_t sound = 0;
  auto paced_from = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; n < kPictures; ++n) {
    if (n % 30 == 0) {
      const std::uint64_t ntp = kNtpStart + (std::uint64_t{n / 30} << 32);
      link.SendRtcp(lomund::BuildSenderReport({transport::kVideoSsrc, ntp, kVideoStart + n * 3000, n, 0}, "video"));
      link.SendRtcp(
          lomund::BuildSenderReport({transport::kAudioSsrc, ntp, kAudioStart + n * 1600, sound, 0}, "audio"));
    }
    lomund::test::Packetize(video, pictures[n % pictures.size()], kVideoStart + n * 3000, packets);
    send(&transport::PeerLink::SendVideoPackets);
    for (; std::uint64_t{sound} * 1024 * 30 <= std::uint64_t{n} * 48000; ++sound) {
      lomund::test::Packetize(audio, sounds[sound % sounds.size()], kAudioStart + sound * 1024, packets);
      send(&transport::PeerLink::SendAudioPackets);
    }
    if (n == 0) {
      ASSERT_TRUE(test::WaitUntil(go, 60s));
      paced_from = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_until(paced_from + n * 33'333us);
  }
}

struct Packet {
  std::string type;
  double pts;
};

TEST(PeerReceiverOverALink, TimesRunOnAcrossTheRtpWrap) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  test::LinkPair pair;
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();

  // The watch: its stream as the viewing service sets it up, its receiver
  // on the answering link, its RTSP server.
  auto stream = std::make_shared<daemon::MediaStream>("watching WRAP", 30, 2000);
  stream->SetPriming(30, 500);
  stream->SetAudioConfig({48000, 2, 128, media::MakeAacLcAudioSpecificConfig(48000, 2)});
  PeerReceiver receiver(pair.answerer.get(), &stream->frames, &stream->audio, 48000);
  receiver.on_parameter_sets = [&](std::span<const std::uint8_t> sets) { stream->SetParameterSets(sets); };
  receiver.Start();
  // No callback reaches the receiver once it is gone, however the test ends.
  struct Closer {
    transport::PeerLink& link;
    ~Closer() { link.Close(); }
  } closer{*pair.answerer};
  daemon::StreamRegistry registry;
  registry.Publish("WRAP", stream);
  daemon::RtspServer server([&](const std::string& path) { return registry.Find(daemon::StreamKeyFromUrl(path)); });
  server.Start(0);

  // The player takes the watch from the sharer's first picture on (it needs
  // the parameter sets that picture brings), then the sharer goes on.
  auto sharer = std::async(std::launch::async, [&] {
    Share(*pair.offerer, [&] { return stream->frames.SubscriberCount() > 0; });
  });
  ASSERT_TRUE(test::WaitUntil([&] { return !stream->GetParameterSets().empty(); }, 60s));
  const auto probed = test::RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                       "packet=codec_type,pts_time", "-read_intervals", "%+5", "-of",
                                       "compact=p=0:nk=1",
                                       "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/s/WRAP"},
                                      60s);
  sharer.get();
  server.Stop();
  ASSERT_EQ(probed.exit_code, 0) << probed.err;

  // Each track on its own grid from its first packet, rising throughout,
  // and the two grids at the same instant: across both wraps.
  std::map<std::string, std::vector<double>> pts;
  for (const std::vector<std::string>& fields : test::CompactRows(probed.out)) {
    if (fields.size() < 2 || fields[1].empty() || fields[1] == "N/A") continue;
    pts[fields[0]].push_back(std::stod(fields[1]));
  }
  const std::map<std::string, double> period = {{"video", 1.0 / 30}, {"audio", 1024.0 / 48000}};
  std::map<std::string, double> first;
  for (const auto& [type, times] : pts) {
    SCOPED_TRACE(type);
    // 4.5 s of media: past the wraps, whenever within the first 2 s the player began.
    ASSERT_GT(times.back() - times.front(), 4.5) << probed.out;
    for (std::size_t i = 1; i < times.size(); ++i) {
      ASSERT_GT(times[i], times[i - 1]) << "packet " << i;
      const double steps = (times[i] - times.front()) / period.at(type);
      ASSERT_NEAR(steps, std::round(steps), 0.05) << "packet " << i << " is off its track's grid";
    }
    first[type] = times.front();
  }
  ASSERT_EQ(first.size(), 2u) << probed.out;
  // The first sound is the unit still playing at the first picture.
  EXPECT_GT(first["audio"] - first["video"], -0.0213 - 0.002);
  EXPECT_LT(first["audio"] - first["video"], 0.002);
}

}  // namespace
}  // namespace lomund::session
