#pragma once
// One HTTPS GET on libcurl: HTTPS only (redirects too), certificates always
// verified, bounded in time and size, and cancellable from another thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace lomund::platform {

struct HttpsRequest {
  std::string url;
  std::string user_agent;
  // Limits the connection (name look-up, TCP and TLS), and a transfer that
  // stalls for this long.
  std::chrono::milliseconds timeout{5000};
  std::size_t max_body = 8192;
  // Certificates to trust instead of the system's store; verification stays on.
  std::string ca_file;
  // Set from another thread to give up within about a second.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

// The response, or none when the URL is not HTTPS, the transfer failed or was
// cancelled, or the body grew beyond `max_body`. Redirects are followed (at
// most 10), to HTTPS only.
std::optional<HttpsResponse> HttpsFetch(const HttpsRequest& request);

}  // namespace lomund::platform
