/*
 * Builds the loopback URL of a stream and takes the path and the stream key back out of a request
 * URL.
 */
#include "lomund/daemon/stream_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "lomund/daemon/rtsp_server.h"

namespace lomund::daemon {

std::string StreamUrl(std::uint16_t port, const std::string& code) {
  return fmt::format("rtspt://{}:{}/s/{}", kLoopback, port, code);
}

std::string UrlPath(const std::string& url) {
  // Text with no "://" is taken whole as the path. With a scheme, the path starts at the first
  // slash after the host, or is "/" when there is none.
  std::string_view path = url;
  const std::size_t scheme_end = path.find("://");
  if (path.size() >= 3 && scheme_end != std::string_view::npos) {
    const std::size_t slash = path.find('/', scheme_end + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string("/") : std::string(path);
}

std::string StreamKeyFromUrl(const std::string& url) {
  const std::string path = UrlPath(url);
  std::string_view key = path;
  // Example: "/s/abc?x=1" gives "abc", and "/" gives an empty key.
  key.remove_prefix(std::min(key.find_first_not_of('/'), key.size()));
  if (key.starts_with("s/")) key.remove_prefix(2);
  return std::string(key.substr(0, key.find_first_of("/?#")));
}

}  // namespace lomund::daemon
