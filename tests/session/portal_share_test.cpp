// A share of the test desktop's Wayland screen through the real portal, served
// by the real RTSP server on 127.0.0.1 and decoded by ffmpeg.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/session/sharing.h"
#include "lomund/test/player_process.h"
#include "lomund/test/portal_cast.h"
#include "lomund/test/wait.h"
#include "lomund/test/wayland_desktop.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using lomund::test::RunPlayer;
using lomund::test::WaitUntil;

constexpr int kFramesDecoded = 60;

class PortalShareTest : public lomund::test::WaylandDesktopTest {
 protected:
  void SetUp() override {
    WaylandDesktopTest::SetUp();
    server_.Start(0);
  }
  void TearDown() override { server_.Stop(); }

  std::string Url(const std::string& token) const {
    return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/s/" + token;
  }

  daemon::StreamRegistry registry_;
  daemon::RtspServer server_{[this](const std::string& path) { return registry_.Find(daemon::StreamKeyFromUrl(path)); }};
};

TEST_F(PortalShareTest, TheSharedScreenPlaysWithTheClientsAnimation) {
  auto started = lomund::test::StartMonitorCast();
  ASSERT_EQ(started.result.outcome, platform::portal::StartOutcome::Started) << started.result.error;
  SharingConfig config;
  config.audioEnabled = false;
  Sharing sharing(&registry_, config);
  ShareTarget target;
  target.target.kind = capture::CaptureTarget::Kind::PortalSource;
  target.target.screen_cast = started.cast;
  target.label = "your screen";
  sharing.Start(target);
  ASSERT_TRUE(sharing.IsActive());
  EXPECT_TRUE(sharing.IsCaptureAlive());
  // Players are told to come back until the first picture is encoded.
  const std::shared_ptr<daemon::MediaStream> stream = registry_.Find(sharing.Token());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !stream->GetParameterSets().empty(); }, 60s));

  // Two seconds of the share's pictures, in grey.
  const auto decoded = RunPlayer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                  Url(sharing.Token()), "-frames:v", std::to_string(kFramesDecoded), "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-vsync", "passthrough", "-"},
                                 90s);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  const std::size_t picture = std::size_t{config.width} * config.height;
  ASSERT_EQ(decoded.out.size(), picture * kFramesDecoded);
  std::set<std::string> pictures;
  for (int i = 0; i < kFramesDecoded; ++i) pictures.insert(decoded.out.substr(picture * i, picture));
  EXPECT_GE(pictures.size(), 5u) << "the client's animation moves the picture";

  // The desktop ends the cast: the share sees its capture gone.
  const int backend = lomund::test::PortalBackendPid();
  ASSERT_GT(backend, 0);
  ASSERT_EQ(::kill(backend, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return !sharing.IsCaptureAlive(); }, 60s));
  sharing.Stop();
}

}  // namespace
}  // namespace lomund::session
