// A viewer process killed mid-stream: no close_notify, no ICE goodbye. The
// offerer learns of it when its consent checks go unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lomund/test/background_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/test_namespace.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/rtp_ids.h"

namespace lomund::transport {
namespace {

using namespace std::chrono_literals;
using test::LinkEvents;

TEST(PeerLinkVanish, OffererFailsWithinConsentFreshnessWhenTheViewerVanishes) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  test::TempDir folder;
  LinkEvents events;
  auto offerer = CreateOfferer({}, test::DefaultTrackSetup());
  events.Attach(*offerer);
  ASSERT_TRUE(events.WaitFor([](const LinkEvents& e) { return !e.local_description.empty(); }));
  test::WriteFile(folder / "offer.sdp", events.local_description);

  auto viewer = std::make_unique<test::BackgroundProcess>(
      std::vector<std::string>{test::BuildPath("tests/support/answerer_peer"), (folder / "offer.sdp").string(),
                               (folder / "answer.sdp").string()},
      folder / "viewer.log");
  for (int i = 0; i < 200 && !std::filesystem::exists(folder / "answer.sdp"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(folder / "answer.sdp")) << viewer->Output();
  offerer->SetRemoteDescription(test::ReadFile(folder / "answer.sdp"));
  ASSERT_TRUE(events.WaitForState(PeerState::connected)) << viewer->Output();
  EXPECT_TRUE(test::SendVideoPacket(*offerer, test::MakeRtpPacket(1, kVideoSsrc, 500)));

  const auto vanished = std::chrono::steady_clock::now();
  viewer.reset();  // SIGTERM: the process ends without a word to its peer
  ASSERT_TRUE(events.WaitForState(PeerState::failed, 120s));
  const auto took = std::chrono::steady_clock::now() - vanished;
  // Consent outlasts a few lost checks, so the link gives up only after
  // tens of seconds without an answer.
  EXPECT_GT(took, 30s);
  EXPECT_LT(took, 90s);
  EXPECT_FALSE(test::SendVideoPacket(*offerer, test::MakeRtpPacket(2, kVideoSsrc, 500)));
  offerer->Close();
}

}  // namespace
}  // namespace lomund::transport
