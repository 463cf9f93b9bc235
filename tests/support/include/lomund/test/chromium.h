#pragma once
// Debian's Chromium, headless, as a WebRTC peer for interop tests: a fresh
// profile, local addresses offered as they are (no mDNS names), ended by its
// pid when the object goes.

#include <memory>
#include <string>

#include "lomund/test/background_process.h"
#include "lomund/test/temp_dir.h"

namespace lomund::test {

inline constexpr char kChromiumPath[] = "/usr/bin/chromium";

// Whether Chromium is installed; tests skip without it.
bool HaveChromium();

class Chromium {
 public:
  // Opens `url`. Throws std::runtime_error when it cannot start.
  explicit Chromium(const std::string& url);

  bool Running() { return process_->Running(); }
  std::string Output() const { return process_->Output(); }

 private:
  TempDir profile_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace lomund::test
