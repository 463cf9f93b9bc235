#include "page_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace lomund::signal_server {
namespace {

constexpr std::uintmax_t kMaxPageFile = 16 * 1024 * 1024;

std::string ContentTypeOf(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".mp4", "video/mp4"}};
  const auto found = kTypes.find(path.extension().string());
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

}  // namespace

std::optional<PageFile> ReadPageFile(const std::string& dir, std::string_view target) {
  if (dir.empty()) return std::nullopt;
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code error;
  const auto root = std::filesystem::canonical(dir, error);
  if (error) return std::nullopt;
  const auto file = std::filesystem::weakly_canonical(root / std::filesystem::path(path.substr(1)), error);
  if (error) return std::nullopt;
  const auto relative = file.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  if (!std::filesystem::is_regular_file(file, error) || std::filesystem::file_size(file, error) > kMaxPageFile) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return PageFile{std::string(std::istreambuf_iterator<char>(in), {}), ContentTypeOf(file)};
}

}  // namespace lomund::signal_server
