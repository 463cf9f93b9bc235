/*
 * Runs a TURN server on a free port of the test namespace address, with one long-term user and no
 * TLS, DTLS or CLI, and logs to a file. The constructor returns only once the server accepts TCP.
 * Url builds the address clients use to reach it.
 */
#include "lomund/test/turn_server.h"

#include <stdexcept>

#include "lomund/test/test_namespace.h"

namespace lomund::test {

TurnServer::TurnServer() : port_(FreePort(kTestNamespaceAddress)) {
  const std::string port = std::to_string(port_);
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"turnserver", "-n", "--listening-ip", kTestNamespaceAddress, "--relay-ip",
                               kTestNamespaceAddress, "--listening-port", port, "--lt-cred-mech", "--user",
                               std::string(kUser) + ":" + kPassword, "--realm", "test", "--no-tls", "--no-dtls",
                               "--no-cli", "--pidfile", (folder_ / "turnserver.pid").string(), "--log-file",
                               "stdout"},
      folder_ / "turnserver.log");
  // Throws with the server's output when nothing listens within 10 seconds.
  if (!WaitForTcpListener(kTestNamespaceAddress, port_, std::chrono::seconds(10))) {
    throw std::runtime_error("turnserver did not listen: " + process_->Output());
  }
}

std::string TurnServer::Url(bool tcp) const {
  // Port 40000 with tcp gives turn:<address>:40000?transport=tcp. Without tcp there is no
  // transport parameter.
  return "turn:" + std::string(kTestNamespaceAddress) + ":" + std::to_string(port_) + (tcp ? "?transport=tcp" : "");
}

}  // namespace lomund::test
