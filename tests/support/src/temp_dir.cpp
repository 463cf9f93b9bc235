/*
 * TempDir creates a private directory under the system temp folder when constructed and removes
 * it, with everything in it, when destroyed. ReadFile and WriteFile move whole files as raw bytes.
 */
#include "lomund/test/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lomund::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lomund-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the pattern in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are swallowed so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace lomund::test
