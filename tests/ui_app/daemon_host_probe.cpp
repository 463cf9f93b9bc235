// A lomund-ui that dies the hardest way while its stub is installed: starts a
// daemon host on the pipe named by argv[1] (stub installed into the Tools
// folder of $LOMUND_VRCHAT_PREFIX), says so, then kills itself with SIGKILL.
#include <csignal>
#include <cstdio>

#include "lomund/ui/daemon_host.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  lomund::ui::DaemonHostConfig config;
  config.rtspPort = 0;
  config.pipeName = argv[1];
  config.signalUrl = "";
  lomund::ui::DaemonHost host(config);
  host.Start();
  std::printf("stub_active=%d\n", host.stub_active() ? 1 : 0);
  std::fflush(stdout);
  std::raise(SIGKILL);
  return 1;
}
