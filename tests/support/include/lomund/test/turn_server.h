#pragma once
// Debian's coturn inside the test namespace, on 198.18.0.1 with the long-term
// credential "u" / "p" in realm "test", no TLS. Ended by its pid.

#include <cstdint>
#include <memory>
#include <string>

#include "lomund/test/background_process.h"
#include "lomund/test/temp_dir.h"

namespace lomund::test {

class TurnServer {
 public:
  static constexpr char kUser[] = "u";
  static constexpr char kPassword[] = "p";

  // Starts it on a free port and waits until it listens; throws when it does not.
  TurnServer();

  std::uint16_t port() const { return port_; }
  // "turn:198.18.0.1:<port>", with "?transport=tcp" when `tcp`.
  std::string Url(bool tcp = false) const;
  std::string Log() const { return process_->Output(); }

 private:
  TempDir folder_;
  std::uint16_t port_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace lomund::test
