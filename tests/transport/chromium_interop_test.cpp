// A real browser as the viewer: our offerer, through the signal server that
// serves the viewer page, to headless Chromium, which must decode the H.264
// track. Inside the test namespace only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/chromium.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/rtp_units.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/rtp_ids.h"
#include "lomund/transport/signal_client.h"

namespace lomund::transport {
namespace {

using namespace std::chrono_literals;
using signal_server::ConnectionRecord;
using signal_server::FrameRecord;
using signal_server::Role;
using ::testing::HasSubstr;

// The same token goes into the host's SignalConfig and into the viewer page's URL, so both sides
// present it to the one signal server.
constexpr char kToken[] = "CHROMIUMTEST";
constexpr char kSecret[] = "S3CRET0000000000000000000000SEKR";
// RTP ticks per frame at the 90 kHz video clock and 30 frames/s: 90000 / 30 = 3000.
constexpr std::uint32_t kFrameTicks = 90000 / 30;

// What the host signal client hears, for the test thread to wait on.
class HostEvents {
 public:
  // Each callback stores its value under mutex_, so the test thread polling through Peer() and
  // Answer() always sees a whole string. A later peer or answer overwrites the earlier one.
  void Attach(SignalClient& client) {
    client.OnPeer([this](const std::string& peer, const PeerIdentity&) {
      std::lock_guard lock(mutex_);
      peer_ = peer;
    });
    client.OnAnswer([this](const std::string&, const std::string& sdp) {
      std::lock_guard lock(mutex_);
      answer_ = sdp;
    });
  }
  // Returns a copy taken under the lock, so the caller may keep using it after a callback replaces
  // peer_.
  std::optional<std::string> Peer() {
    std::lock_guard lock(mutex_);
    return peer_;
  }
  std::optional<std::string> Answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> peer_;
  std::optional<std::string> answer_;
};

// Sends the fixture clip's access units as RTP at 30 frames/s, round and
// round with a running timestamp, until stopped.
class ClipSender {
 public:
  // The thread starts in the initializer list and runs Run() at once. That works only because
  // thread_ is declared after every member Run() reads.
  ClipSender(PeerLink& link, std::vector<test::Bytes> access_units)
      : link_(link), access_units_(std::move(access_units)), thread_([this] { Run(); }) {}
  // Joining may wait up to one frame interval, since Run() checks stop_ only between frames.
  ~ClipSender() {
    stop_ = true;
    thread_.join();
  }
  // Counts only packets whose send reported success.
  int SentPackets() const { return sent_; }

 private:
  void Run() {
    media::H264RtpPacketizer packetizer({.payload_type = kVideoPayloadType, .ssrc = kVideoSsrc});
    std::vector<media::Bytes> packets;
    std::uint32_t timestamp = 0;
    auto next = std::chrono::steady_clock::now();
    // The clip wraps by index while the timestamp keeps climbing. With 30 access units, frame 31
    // sends unit 1 at timestamp 31 × 3000 = 93000.
    for (std::size_t frame = 0; !stop_; ++frame, timestamp += kFrameTicks) {
      packets.clear();
      lomund::test::Packetize(packetizer, access_units_[frame % access_units_.size()], timestamp, packets);
      for (const auto& packet : packets) {
        if (test::SendVideoPacket(link_, packet)) ++sent_;
      }
      // Deadlines are absolute and 33333 µs apart, so time spent packetizing and sending does not
      // pile up into drift. A loop that falls behind does not sleep, and so catches up.
      next += std::chrono::microseconds(1000000 / 30);
      std::this_thread::sleep_until(next);
    }
  }

  PeerLink& link_;
  const std::vector<test::Bytes> access_units_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Only viewer frames that parsed as JSON are looked at, and the JSON check comes before the
// dereference.
bool IsStats(const ConnectionRecord& connection, const FrameRecord& frame) {
  return connection.role == Role::viewer && frame.json && frame.json->value("type", "") == "stats";
}

// Keeps the last stats frame across all connections, or "none" if the viewer sent none, for
// failure messages.
std::string LastStats(const signal_server::Server& server) {
  std::string last = "none";
  for (const auto& connection : server.Connections()) {
    for (const auto& frame : connection.frames) {
      if (IsStats(connection, frame)) last = frame.data;
    }
  }
  return last;
}

TEST(ChromiumInterop, ChromiumDecodesOurVideoAndRejectsOurAudio) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  if (!test::HaveChromium()) GTEST_SKIP() << test::kChromiumPath << " is missing";

  const auto access_units = test::SplitH264AccessUnits(test::ReadBytes(test::H264Fixture()));
  ASSERT_EQ(access_units.size(), static_cast<std::size_t>(test::kH264FixtureFrames));

  signal_server::ServerOptions options;
  options.grace = 0ms;
  options.pageDir = LOMUND_TEST_SOURCE_DIR "/tests/support/chromium";
  signal_server::Server server(options);

  // Declared before host, so it outlives the client whose callbacks write into it.
  HostEvents host_events;
  auto host = CreateHostSignalClient(SignalConfig{server.SignalUrl(), kToken, kSecret, "", "", std::nullopt});
  host_events.Attach(*host);
  host->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return host->IsRegistered(); }, 10s));

  test::Chromium chromium(fmt::format("http://127.0.0.1:{}/viewer.html?token={}", server.port(), kToken));
  // Starting a browser on a loaded machine takes its time.
  ASSERT_TRUE(test::WaitUntil([&] { return host_events.Peer().has_value(); }, 60s))
      << "Chromium never joined; its output:\n" << chromium.Output();

  test::LinkEvents link_events;
  auto offerer = CreateOfferer(PeerConfig{}, test::DefaultTrackSetup());
  // The offer goes to the peer id Chromium joined as. Peer() holds a value here because the wait
  // above asserted it.
  link_events.Attach(*offerer, [&](const std::string& sdp) { host->SendOffer(*host_events.Peer(), sdp); });
  ASSERT_TRUE(test::WaitUntil([&] { return host_events.Answer().has_value(); }, 30s))
      << "no answer; last stats: " << LastStats(server) << "\nChromium's output:\n" << chromium.Output();
  // The answer must be applied before the link can reach connected.
  offerer->SetRemoteDescription(*host_events.Answer());
  ASSERT_TRUE(link_events.WaitForState(PeerState::connected, 30s)) << "Chromium's output:\n" << chromium.Output();

  // Chromium answers the audio section with port 0: our audio track stays closed.
  EXPECT_THAT(*host_events.Answer(), HasSubstr("\r\nm=audio 0 "));
  // With the audio section rejected, a send on the audio track must fail.
  const std::vector<std::uint8_t> audio_packet = test::MakeRtpPacket(1, kAudioSsrc, 200, kAudioPayloadType);
  EXPECT_FALSE(test::SendAudioPacket(*offerer, audio_packet));

  // Declared after offerer, so it is destroyed first: its destructor stops and joins the sending
  // thread before the link it sends on goes away.
  ClipSender sender(*offerer, access_units);
  // Succeeds on the first viewer stats frame whose framesDecoded is above zero, meaning Chromium
  // decoded at least one access unit.
  const auto decoded = server.WaitForFrame(
      [](const ConnectionRecord& connection, const FrameRecord& frame) {
        return IsStats(connection, frame) && frame.json->value("framesDecoded", 0) > 0;
      },
      20s);
  EXPECT_TRUE(decoded.has_value()) << "sent " << sender.SentPackets() << " packets; last stats: " << LastStats(server)
                                   << "\nChromium's output:\n" << chromium.Output();
  EXPECT_GT(sender.SentPackets(), 0);
  EXPECT_EQ(offerer->State(), PeerState::connected);
}

}  // namespace
}  // namespace lomund::transport
