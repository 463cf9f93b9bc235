#pragma once
// Helpers for tests of the signalling: the namespace check, a raw WebSocket
// speaking JSON to the test signal server, a throw-away certificate
// authority, and a log capture.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lomund/log.h"
#include "lomund/test/log_capture.h"
#include "lomund/rtc/web_socket.h"

namespace lomund::test {

// Fails the test unless it runs inside the namespace scripts/test makes.
void RequireTestNamespace();

// One rtc::WebSocket with its events collected.
class RawSignalSocket {
 public:
  RawSignalSocket();
  ~RawSignalSocket();
  // Opens and waits for the upgrade; false on error or time-out.
  bool Open(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Send(const nlohmann::json& message);
  bool SendText(const std::string& text);
  // The next text frame, parsed (null when it is not JSON), or nothing.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the next message of a type, skipping others.
  std::optional<nlohmann::json> NextOfType(const std::string& type,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int closedCount();
  std::string lastError();
  rtc::WebSocket& socket() { return *socket_; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> texts_;
  bool opened_ = false;
  int closed_ = 0;
  std::string error_;
  std::unique_ptr<rtc::WebSocket> socket_;
};

// A certificate authority made with the openssl command, and a server
// certificate it signed for DNS:localhost.
struct TestCertificates {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
};
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace lomund::test
