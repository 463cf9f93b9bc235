/*
 * Helpers for tests that talk to the signaling server: an environment check, a raw WebSocket
 * client, a throwaway certificate chain and a scoped environment variable. RawSignalSocket's
 * callbacks run on the WebSocket's threads, record state under lock_ and notify changed_. Open,
 * Next, NextOfType and WaitClosed block on that condition variable with a timeout.
 */
#include "lomund/test/signal_harness.h"

#include <cstdlib>

#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"

namespace lomund::test {

// ASSERT_NE ends only this function on failure, so a caller that must stop has to check for a
// fatal failure itself.
void RequireTestNamespace() {
  ASSERT_NE(std::getenv("LOMUND_IN_TEST_NAMESPACE"), nullptr)
      << "this test opens sockets: run it through scripts/test, inside the test namespace";
}

RawSignalSocket::RawSignalSocket() : socket_(std::make_unique<rtc::WebSocket>()) {
  socket_->onOpen([this] {
    std::lock_guard lock(lock_);
    opened_ = true;
    changed_.notify_all();
  });
  // Only text messages are queued; binary messages are dropped.
  socket_->onMessage([this](rtc::message_variant message) {
    if (const auto* text = std::get_if<std::string>(&message)) {
      std::lock_guard lock(lock_);
      texts_.push_back(*text);
      changed_.notify_all();
    }
  });
  socket_->onError([this](std::string error) {
    std::lock_guard lock(lock_);
    error_ = std::move(error);
    changed_.notify_all();
  });
  // closed_ is a count, so a test can see a second close.
  socket_->onClosed([this] {
    std::lock_guard lock(lock_);
    ++closed_;
    changed_.notify_all();
  });
}

// Resetting the socket first ends it while the lock, condition variable and queues its callbacks
// use still exist.
RawSignalSocket::~RawSignalSocket() { socket_.reset(); }

bool RawSignalSocket::Open(const std::string& url, std::chrono::milliseconds timeout) {
  socket_->open(url);
  std::unique_lock lock(lock_);
  // Returns true only if the socket opened before the timeout and has not closed.
  return changed_.wait_for(lock, timeout, [&] { return opened_ || closed_ > 0; }) && opened_ && closed_ == 0;
}

bool RawSignalSocket::Send(const nlohmann::json& message) { return socket_->send(message.dump()); }
bool RawSignalSocket::SendText(const std::string& text) { return socket_->send(text); }

std::optional<nlohmann::json> RawSignalSocket::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  if (!changed_.wait_for(lock, timeout, [&] { return !texts_.empty(); })) return std::nullopt;
  const std::string text = std::move(texts_.front());
  texts_.pop_front();
  // Parsing does not throw: invalid JSON comes back as a discarded value, not as nullopt.
  return nlohmann::json::parse(text, nullptr, false);
}

std::optional<nlohmann::json> RawSignalSocket::NextOfType(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Messages of other types and non-objects are consumed and lost. Each wait gets only the time
    // that is left.
    auto message = Next(left);
    if (!message) return std::nullopt;
    if (message->is_object() && message->value("type", "") == type) return message;
  }
}

// Returns at once if any close has been seen, even one before this call.
bool RawSignalSocket::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ > 0; });
}

int RawSignalSocket::closedCount() {
  std::lock_guard lock(lock_);
  return closed_;
}

std::string RawSignalSocket::lastError() {
  std::lock_guard lock(lock_);
  return error_;
}

// Creates a self-signed P-256 CA valid for two days, then a server key and request for localhost,
// and signs the request with the CA, adding a localhost subjectAltName. Each step's failure is
// only a non-fatal expectation, so later steps still run.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir) {
  TestCertificates made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = (dir / "ca.key").string();
  const auto request = (dir / "server.csr").string();
  const auto extensions = dir / "server.ext";
  WriteFile(extensions, "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
  const auto run = [](const std::vector<std::string>& argv) {
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  };
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
       "-out", made.caCert.string(), "-days", "2", "-subj", "/CN=Lomund test CA"});
  run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       made.serverKey.string(), "-out", request, "-subj", "/CN=localhost"});
  run({"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", made.caCert.string(), "-CAkey", ca_key, "-CAcreateserial",
       "-out", made.serverCert.string(), "-days", "2", "-extfile", extensions.string()});
  return made;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is saved so the destructor can restore it, or unset the variable if it had none.
  if (const char* old = std::getenv(name)) previous_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace lomund::test
