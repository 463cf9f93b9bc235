#include "share_token.h"

namespace lomund::ui {

std::string ExtractShareToken(const std::string& link, const std::string& prefix) {
  const std::size_t scheme_end = link.find("://");
  if (scheme_end == std::string::npos) return {};
  const std::size_t start = scheme_end + 3;
  if (link.compare(start, prefix.size(), prefix) != 0) return {};
  const std::string rest = link.substr(start + prefix.size());
  return rest.substr(0, rest.find_first_of("?#/&"));
}

}  // namespace lomund::ui
