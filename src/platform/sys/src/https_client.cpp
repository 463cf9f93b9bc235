/*
 * Runs one blocking HTTPS GET through a libcurl easy handle that is freed on every return. A
 * Transfer on the stack carries the request and the growing body to both callbacks. curl calls
 * those callbacks only inside curl_easy_perform, so the Transfer outlives every use of it. The
 * options are set in one chain that stops at the first failure, and any failure yields none.
 */
#include "lomund/platform/sys/https_client.h"

#include <curl/curl.h>

#include <memory>

namespace lomund::platform {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Transfer {
  const HttpsRequest* request;
  std::string body;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The body never exceeds max_body, so this subtraction cannot wrap. Returning fewer bytes than
  // were given makes curl_easy_perform fail, and then the whole fetch yields none.
  if (bytes > transfer->request->max_body - transfer->body.size()) return 0;  // aborts the transfer
  transfer->body.append(data, bytes);
  return bytes;
}

// A nonzero return aborts the transfer. curl calls this about once a second even when no data
// moves, which bounds how late a cancel is noticed.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  const std::atomic<bool>* cancel = transfer->request->cancel;
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

}  // namespace

std::optional<HttpsResponse> HttpsFetch(const HttpsRequest& request) {
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  Transfer transfer{&request, {}};
  CURL* e = easy.get();
  // The timeout is rounded up to whole seconds for the stall limit: 1500 ms gives 2, and 1 ms
  // gives 1.
  const long seconds = static_cast<long>((request.timeout.count() + 999) / 1000);
  // NOSIGNAL keeps curl's timeouts from using signals, so other threads are unaffected. A speed
  // under 1 byte/s for `seconds` counts as a stall. NOPROGRESS must be 0 or OnProgress never runs.
  const bool set =
      curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count())) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      (request.ca_file.empty() || curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK) &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set || curl_easy_perform(e) != CURLE_OK) return std::nullopt;
  HttpsResponse response;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) return std::nullopt;
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace lomund::platform
