// Who is told of viewers waiting to be let in may be named while a share runs
// and viewers arrive on the signalling thread. In the test namespace; labelled
// "tsan", where a name written without the lock shows as a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lomund/daemon/stream_registry.h"
#include "lomund/session/sharing.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "lomund/transport/signal_client.h"
#include "window_target.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using lomund::test::WaitUntil;

TEST(SharingPendingTest, TheWaitingViewersReachWhoeverIsNamedWhileTheyArrive) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  signal_server::ServerOptions server_options;
  server_options.grace = 0ms;
  signal_server::Server signal(server_options);
  lomund::test::HelperProcess window =
      lomund::test::HelperProcess::Helper({"--color", "40a040", "--size", "320x180", "--title", "Waiting"});

  daemon::StreamRegistry registry;
  SharingConfig config;
  config.width = 320;
  config.height = 180;
  config.audioEnabled = false;
  config.signalUrl = signal.SignalUrl();
  config.lifetimeMinutes = 0;
  config.askBeforeAdmitting = true;
  Sharing sharing(&registry, config);
  std::atomic<int> told{0};
  const auto count = [&told](const std::string&, const transport::PeerIdentity&) { told.fetch_add(1); };
  sharing.Start(WindowTarget(window, "Waiting"));
  ASSERT_TRUE(signal.WaitForConnection(signal_server::Role::host, 10s));

  constexpr int kViewers = 6;
  std::atomic<bool> done{false};
  std::thread viewers([&] {
    for (int i = 0; i < kViewers; ++i) {
      const std::string id = "usr_waiting_" + std::to_string(i);
      auto viewer = transport::CreateViewerSignalClient(
          {signal.SignalUrl(), sharing.Token(), "", id, "Viewer " + std::to_string(i), std::nullopt});
      viewer->Start();
      if (!WaitUntil([&] { return told.load() > i; }, 30s)) break;
      viewer->Stop();
    }
    done.store(true);
  });
  // Named again and again while the viewers arrive, as the application may.
  while (!done.load()) {
    sharing.OnViewerPending(count);
    std::this_thread::sleep_for(200us);
  }
  viewers.join();
  EXPECT_EQ(told.load(), kViewers) << "each waiting viewer is told once";
  sharing.Stop();
}

}  // namespace
}  // namespace lomund::session
