/*
 * Builds the exception types the program throws, and the warning it logs for tolerated failures,
 * each tagged with a short source location. Error and HrError compose their full text once, at
 * construction, so what() only returns a stored string. ThrowError and ThrowHrError wrap that
 * construction. HResultToString turns a code into hex plus any known message, for both HrError and
 * LogHrFailure.
 */
#include "lomund/error.h"

#include <cstdint>
#include <filesystem>

#include "lomund/log.h"

namespace lomund {
namespace {

std::string LocationPrefix(const std::source_location& location) {
  return fmt::format("{}:{} {}: ", ShortSourcePath(location.file_name()), location.line(),
                     location.function_name());
}

}  // namespace

// Keeps only the last directory and the file name, so "a\\b\\c.cpp" becomes "b/c.cpp". Backslashes
// become slashes first, because std::filesystem on POSIX does not split on them. A bare "c.cpp"
// has an empty parent directory and is returned alone.
std::string ShortSourcePath(const char* file_name) {
  if (file_name == nullptr) return "<unknown>";
  std::string generic(file_name);
  for (char& c : generic) {
    if (c == '\\') c = '/';
  }
  const std::filesystem::path path(generic);
  const std::string directory = path.parent_path().filename().string();
  const std::string file = path.filename().string();
  return directory.empty() ? file : directory + "/" + file;
}

Error::Error(std::string message, const std::source_location& location)
    : location_(location), text_(LocationPrefix(location) + message) {}
Error::~Error() = default;
const char* Error::what() const noexcept { return text_.c_str(); }

HrError::HrError(HRESULT hr, std::string_view expression, const std::source_location& location)
    : hr_(hr),
      expression_(expression),
      location_(location),
      text_(fmt::format("{}`{}` failed with {}", LocationPrefix(location), expression, HResultToString(hr))) {}
HrError::~HrError() = default;
const char* HrError::what() const noexcept { return text_.c_str(); }

void ThrowError(std::string message, const std::source_location& location) {
  throw Error(std::move(message), location);
}

void ThrowHrError(HRESULT hr, std::string_view expression, const std::source_location& location) {
  throw HrError(hr, expression, location);
}

void LogHrFailure(HRESULT hr, std::string_view expression, const std::source_location& location) noexcept {
  try {
    // This message has no location prefix because WriteLog is handed the location and adds its
    // own.
    WriteLog(LogLevel::Warn, fmt::format("`{}` failed with {} (continuing)", expression, HResultToString(hr)),
             location);
  } catch (...) {
    // Reporting a tolerated failure must never add one of its own.
  }
}

std::string HResultToString(HRESULT hr) {
  // The cast to unsigned makes failure codes, which are negative, print as their bit pattern
  // instead of with a minus sign.
  const auto bits = static_cast<std::uint32_t>(hr);
  const std::string message = SystemErrorMessage(hr);
  // A code with no known text prints as its bits alone, always eight hex digits with leading
  // zeros.
  if (message.empty()) return fmt::format("0x{:08X}", bits);
  return fmt::format("0x{:08X} ({})", bits, message);
}

}  // namespace lomund
