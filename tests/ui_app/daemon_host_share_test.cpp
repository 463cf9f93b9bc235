/*
 * Drives a DaemonHost's sharing against a real window shown by a helper process. The share target
 * is built from the helper's window handle and pid, started, and polled once before the test
 * asserts that it is active. After the helper is stopped, Poll is repeated every 100 ms for at
 * most 100 rounds, about ten seconds. Within that time the share must end and log the target-gone
 * line exactly once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lomund/capture/capturer.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/temp_dir.h"
#include "lomund/ui/daemon_host.h"

namespace {

using namespace std::chrono_literals;

// Under Xvfb: a shared window that goes away ends the share at the next poll.
TEST(DaemonHostShareTest, ClosedWindowStopsTheShareAtTheNextPoll) {
  lomund::test::TempDir dir;
  lomund::ui::DaemonHostConfig config;
  config.rtspPort = 0;
  config.pipeName = (dir / "resolve").string();
  config.signalUrl = "";
  config.installStub = false;
  lomund::ui::DaemonHost host(config);
  host.Start();

  lomund::test::HelperProcess window =
      lomund::test::HelperProcess::Helper({"--color", "2080c0", "--size", "320x240", "--title", "Blue"});
  lomund::session::ShareTarget target;
  target.target.window = lomund::capture::WindowHandle(window.window());
  target.label = "Blue";
  target.process_id = static_cast<std::uint32_t>(window.pid());
  host.sharing().Start(target);
  host.Poll();
  ASSERT_TRUE(host.sharing().IsActive());

  lomund::test::LogCapture log(lomund::LogLevel::Info);
  window.Stop();
  for (int i = 0; i < 100 && host.sharing().IsActive(); ++i) {
    std::this_thread::sleep_for(100ms);
    host.Poll();
  }
  EXPECT_FALSE(host.sharing().IsActive());
  EXPECT_EQ(log.Count("capture target gone, stopped"), 1) << log.text();
}

}  // namespace
