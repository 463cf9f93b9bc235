// Files of the page folder, served over plain HTTP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lomund::signal_server {

struct PageFile {
  std::string body;
  std::string contentType;
};

// The regular file that an HTTP target names inside `dir`, if any. Targets
// that would leave the folder, and files over 16 MiB, give nothing.
std::optional<PageFile> ReadPageFile(const std::string& dir, std::string_view target);

}  // namespace lomund::signal_server
