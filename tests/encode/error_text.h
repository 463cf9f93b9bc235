#pragma once

#include <exception>
#include <functional>
#include <string>

namespace lomund::encode::test {

// The text of what `action` throws, or "(no error)".
inline std::string ErrorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace lomund::encode::test
