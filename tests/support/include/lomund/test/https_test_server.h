#pragma once
// An HTTPS server on 127.0.0.1 for tests, with a self-signed certificate
// (for 127.0.0.1 and localhost) that the client trusts through a CA file,
// and a plain listener that accepts connections and never says a word.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lomund/platform/net/socket.h"
#include "lomund/test/temp_dir.h"

namespace lomund::test {

struct HttpsReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpsTestServer {
 public:
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // The reply to a GET of `path`; other paths get 404.
  void Serve(const std::string& path, HttpsReply reply);
  // "https://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  // The certificate to trust.
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }
  // Requests answered so far, and the last one's User-Agent.
  int requests() const { return requests_.load(); }
  std::string last_user_agent() const;

 private:
  void Run();
  void Answer(int fd);

  TempDir dir_;
  platform::net::Fd listener_;
  int port_ = 0;
  void* context_ = nullptr;  // SSL_CTX
  mutable std::mutex lock_;
  std::map<std::string, HttpsReply> replies_;
  std::string user_agent_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts TCP connections on 127.0.0.1 and holds them open in silence.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  platform::net::Fd listener_;
  int port_ = 0;
  std::vector<platform::net::Fd> accepted_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lomund::test
