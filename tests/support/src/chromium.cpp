/*
 * Launches headless Chromium as a BackgroundProcess pointed at one URL, with its profile directory
 * and log file kept under profile_; HaveChromium tells whether the binary at kChromiumPath is
 * executable.
 */
#include "lomund/test/chromium.h"

#include <unistd.h>

namespace lomund::test {

bool HaveChromium() {
  return ::access(kChromiumPath, X_OK) == 0;
}

Chromium::Chromium(const std::string& url) {
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{kChromiumPath, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                               "--no-first-run", "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
                               "--autoplay-policy=no-user-gesture-required",
                               "--user-data-dir=" + (profile_ / "profile").string(), url},
      profile_ / "chromium.log");
}

}  // namespace lomund::test
