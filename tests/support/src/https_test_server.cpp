#include "lomund/test/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "lomund/test/process.h"

namespace lomund::test {
namespace {

using platform::net::Fd;

// A listening TCP socket on 127.0.0.1 and a free port.
Fd ListenOnLoopback(int& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into
  // address.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd.get(), 16) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    // An unlisted status still gets a reason phrase, so the status line stays well formed.
    default: return "Status";
  }
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  // The leading CRLF keeps the request line from matching. The match is case-sensitive, and a
  // missing header yields an empty string.
  const std::string marker = "\r\n" + name + ": ";
  const std::size_t at = head.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + marker.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

HttpsTestServer::HttpsTestServer() {
  const ProcessResult made = RunProcess(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (dir_ / "key.pem").string(), "-out", ca_file(), "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  if (made.exit_code != 0) throw std::runtime_error("openssl could not make a certificate: " + made.err);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_file(context, ca_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    // context may be null here; SSL_CTX_free accepts null.
    SSL_CTX_free(context);
    throw std::runtime_error("cannot load the test certificate");
  }
  context_ = context;
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Run(); });
}

HttpsTestServer::~HttpsTestServer() {
  stop_ = true;
  // The serving thread sees stop_ within one 50 ms poll, and the context is freed only after that
  // thread has joined.
  if (thread_.joinable()) thread_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void HttpsTestServer::Serve(const std::string& path, HttpsReply reply) {
  std::lock_guard lock(lock_);
  replies_[path] = std::move(reply);
}

std::string HttpsTestServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsTestServer::last_user_agent() const {
  std::lock_guard lock(lock_);
  return user_agent_;
}

void HttpsTestServer::Run() {
  while (!stop_) {
    if (!platform::net::PollReadable(listener_.get(), 50)) continue;
    const Fd client(platform::net::Accept(listener_.get()));
    if (client.valid()) Answer(client.get());
  }
}

void HttpsTestServer::Answer(int fd) {
  // Two-second receive and send timeouts keep one stalled client from blocking the single serving
  // thread.
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  std::string head;
  if (SSL_accept(ssl) == 1) {
    char buffer[4096];
    // Reads until the blank line that ends the head, giving up past 64 KiB; any request body is
    // left unread.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (head.starts_with("GET ")) {
    // The path runs from after "GET " up to the next space, query string included, and must match
    // a Serve key exactly.
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    HttpsReply reply{404, "not here", {}};
    {
      std::lock_guard lock(lock_);
      if (const auto found = replies_.find(path); found != replies_.end()) reply = found->second;
      user_agent_ = HeaderValue(head, "User-Agent");
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
    if (reply.status != 204) response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n" + reply.body;
    for (std::size_t sent = 0; sent < response.size();) {
      const int wrote = SSL_write(ssl, response.data() + sent, static_cast<int>(response.size() - sent));
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    SSL_shutdown(ssl);
    // Only GET requests are counted; any other request gets no response at all.
    ++requests_;
  }
  SSL_free(ssl);
  // Clears OpenSSL's per-thread error queue so errors from one connection do not show up for the
  // next.
  ERR_clear_error();
}

SilentListener::SilentListener() {
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!platform::net::PollReadable(listener_.get(), 50)) continue;
      Fd client(platform::net::Accept(listener_.get()));
      if (!client.valid()) continue;
      // Accepted sockets stay in accepted_ until the listener is destroyed, so a client sees a
      // connection that never answers.
      accepted_.push_back(std::move(client));
      ++connections_;
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace lomund::test
