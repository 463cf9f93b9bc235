// Our packetizers and depacketizer against a real peer: ffmpeg receiving our
// RTP from an SDP file, and ffmpeg's own RTP muxer sending to us.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/media/hex.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/test/ffmpeg.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/rtp_units.h"
#include "lomund/test/sdp.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/udp.h"

namespace lomund::media {
namespace {

using test::ProcessResult;

constexpr std::size_t kMaxPacket = 1200;

// Sends each unit's packets, then waits a little, as a live sender would; a
// large keyframe goes out in short bursts so the receiver's socket keeps up.
template <typename Packetizer>
void SendUnits(Packetizer& packetizer, const std::vector<Bytes>& units, std::uint32_t timestamp_step,
               std::uint16_t port) {
  test::UdpSocket socket;
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < units.size(); ++i) {
    packets.clear();
    lomund::test::Packetize(packetizer, units[i], static_cast<std::uint32_t>(i) * timestamp_step, packets);
    for (std::size_t n = 0; n < packets.size(); ++n) {
      const Bytes& packet = packets[n];
      if (n % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      RtpPacket parsed;
      ASSERT_TRUE(ParseRtpPacket(packet, parsed));
      ASSERT_LE(packet.size(), kMaxPacket);
      socket.SendTo(port, packet);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends `units` as RTP to an ffmpeg reading `media` from an SDP file, with
// `output` as its output options, and returns what it wrote. A datagram lost
// on a loaded machine spoils the output, so a run that `whole` rejects is
// tried once more.
template <typename Packetizer>
ProcessResult SendToFfmpeg(const Packetizer& packetizer, const std::vector<Bytes>& units, std::uint32_t timestamp_step,
                           test::SdpMedia media, const std::vector<std::string>& output,
                           const std::function<bool(const ProcessResult&)>& whole) {
  ProcessResult result;
  for (int attempt = 0; attempt < 2; ++attempt) {
    test::TempDir dir;
    media.port = test::FreeUdpPortPair();
    test::WriteFile(dir / "in.sdp", test::WriteSdp({media}));
    std::vector<std::string> args = {"-protocol_whitelist",
                                     "file,udp,rtp",
                                     "-listen_timeout",
                                     "3",
                                     "-analyzeduration",
                                     "500000",
                                     "-buffer_size",
                                     "4194304",
                                     "-threads",
                                     "1",
                                     "-i",
                                     (dir / "in.sdp").string()};
    args.insert(args.end(), output.begin(), output.end());
    auto receiver = test::StartFfmpeg(args);
    if (!test::WaitUntilUdpBound(media.port)) {
      ADD_FAILURE() << "ffmpeg never listened";
      return receiver.get();
    }
    Packetizer copy = packetizer;
    SendUnits(copy, units, timestamp_step, media.port);
    result = receiver.get();
    if (whole(result)) break;
  }
  return result;
}

TEST(RtpInteropTest, FfmpegDecodesOurH264Packets) {
  const std::filesystem::path fixture = test::H264Fixture();
  const std::vector<Bytes> units = test::SplitH264AccessUnits(test::ReadBytes(fixture));
  ASSERT_EQ(units.size(), static_cast<std::size_t>(test::kH264FixtureFrames));
  const std::vector<std::string> expected = test::DecodeFrameChecksums(fixture);
  ASSERT_EQ(expected.size(), units.size());

  const ProcessResult result = SendToFfmpeg(
      H264RtpPacketizer({.payload_type = 96, .ssrc = 0, .max_payload_size = kMaxPacket, .initial_sequence = 0}), units,
      3000, test::H264SdpMedia(0),
      {"-fps_mode", "passthrough", "-frames:v", std::to_string(units.size()), "-f", "framemd5", "-"},
      [&](const ProcessResult& r) { return test::FrameChecksums(r.out) == expected; });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(test::FrameChecksums(result.out), expected) << result.err;
}

TEST(RtpInteropTest, FfmpegDecodesOurAacPackets) {
  const std::filesystem::path fixture = test::AacFixture();
  const std::vector<Bytes> units = test::SplitAdtsFrames(test::ReadBytes(fixture));
  ASSERT_GT(units.size(), 90u);
  const ProcessResult direct = test::RunFfmpeg({"-i", fixture.string(), "-f", "md5", "-"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;

  const std::string config = HexEncode(MakeAacLcAudioSpecificConfig(48000, 2));
  const ProcessResult result = SendToFfmpeg(
      AacRtpPacketizer({.payload_type = 97, .ssrc = 0, .max_payload_size = kMaxPacket, .initial_sequence = 0}), units,
      1024, test::AacSdpMedia(0, 48000, 2, config), {"-frames:a", std::to_string(units.size()), "-f", "md5", "-"},
      [&](const ProcessResult& r) { return r.out == direct.out; });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, direct.out) << result.err;
}

std::vector<Bytes> NalUnits(const std::vector<Bytes>& units) {
  std::vector<Bytes> nals;
  for (const Bytes& unit : units) {
    for (const ByteSpan nal : SplitAnnexB(unit)) nals.emplace_back(nal.begin(), nal.end());
  }
  return nals;
}

TEST(RtpInteropTest, RebuildsUnitsFromFfmpegsRtpMuxer) {
  const std::filesystem::path fixture = test::H264Fixture();
  const std::vector<Bytes> source = test::SplitH264AccessUnits(test::ReadBytes(fixture));
  const std::vector<std::string> expected = test::DecodeFrameChecksums(fixture);

  test::UdpSocket socket(test::FreeUdpPortPair());
  auto sender = test::StartFfmpeg({"-re", "-i", fixture.string(), "-c", "copy", "-payload_type", "96", "-f", "rtp",
                                   "rtp://127.0.0.1:" + std::to_string(socket.port())});
  H264RtpDepacketizer depacketizer;
  std::vector<Bytes> units;
  int stap_a_packets = 0;
  H264AccessUnit unit;
  // Until ffmpeg has finished and the socket has been quiet for a while.
  for (;;) {
    const bool finished = sender.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    const auto packet = socket.Receive(std::chrono::milliseconds(finished ? 500 : 100));
    if (!packet) {
      if (finished) break;
      continue;
    }
    RtpPacket parsed;
    if (ParseRtpPacket(*packet, parsed) && !parsed.payload.empty() && NalType(parsed.payload[0]) == 24) {
      ++stap_a_packets;
    }
    if (depacketizer.Push(*packet, unit)) {
      do units.push_back(unit.data);
      while (depacketizer.TakePending(unit));
    }
  }
  const ProcessResult result = sender.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GT(stap_a_packets, 0) << "ffmpeg sent no aggregation packet; the test no longer covers STAP-A";
  // Every unit, the first too: it opens with a STAP-A whose first NAL unit is an SPS.
  EXPECT_EQ(units.size(), source.size());
  EXPECT_TRUE(NalUnits(units) == NalUnits(source)) << "the rebuilt units do not hold the source's NAL units";

  // The rebuilt stream decodes as the source does.
  test::TempDir dir;
  test::WriteBytes(dir / "rebuilt.h264", units);
  EXPECT_EQ(test::DecodeFrameChecksums(dir / "rebuilt.h264"), expected);
}

}  // namespace
}  // namespace lomund::media
