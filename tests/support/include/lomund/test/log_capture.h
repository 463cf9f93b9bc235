#pragma once
// Collects what the logger writes to standard error during a scope.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lomund/log.h"

namespace lomund::test {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::Debug) : previous_(CurrentLogLevel()) {
    SetLogLevel(level);
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!stopped_) Stop();
    SetLogLevel(previous_);
  }
  std::string Stop() {
    stopped_ = true;
    text_ = testing::internal::GetCapturedStderr();
    return text_;
  }
  // Lines whose message contains `text`.
  int Count(std::string_view text) {
    if (!stopped_) Stop();
    int count = 0;
    for (std::size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) ++count;
    return count;
  }
  const std::string& text() {
    if (!stopped_) Stop();
    return text_;
  }
  bool Contains(std::string_view needle) { return text().find(needle) != std::string::npos; }

 private:
  LogLevel previous_;
  bool stopped_ = false;
  std::string text_;
};

}  // namespace lomund::test
