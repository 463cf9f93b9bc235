#include "lomund/daemon/stream_url.h"

namespace lomund::daemon {

std::string UrlPath(const std::string& url) {
  std::string path = url;
  const std::size_t scheme_end = url.find("://");
  if (url.size() >= 3 && scheme_end != std::string::npos) {
    const std::size_t slash = url.find('/', scheme_end + 3);
    path = slash == std::string::npos ? "/" : url.substr(slash);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  return path;
}

std::string StreamKeyFromUrl(const std::string& url) {
  std::string key = UrlPath(url);
  key.erase(0, key.find_first_not_of('/'));
  if (key.starts_with("s/")) key.erase(0, 2);
  const std::size_t end = key.find_first_of("/?#");
  if (end != std::string::npos) key.resize(end);
  return key;
}

}  // namespace lomund::daemon
