/*
 * Declares two exception types with throw and log helpers, and the check macros built on them.
 * LOMUND_CHECK and LOMUND_FAIL format a message with fmt and throw Error. LOMUND_CHECK_HR throws
 * HrError for a failed HRESULT, and LOMUND_WARN_IF_FAILED only logs it. Every macro captures
 * std::source_location::current() at the call site, so each failure carries the file and line of
 * the macro use.
 */
#pragma once
// Failures as exceptions, and the check macros every library uses.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lomund/hresult.h"

namespace lomund {

class Error : public std::exception {
 public:
  Error(std::string message, const std::source_location& location);
  ~Error() override;
  const char* what() const noexcept override;

 private:
  std::source_location location_;
  std::string text_;
};

// Keeps the failing code and the text of the expression that produced it, so a catch can branch on
// hr() rather than parse what().
class HrError : public std::exception {
 public:
  HrError(HRESULT hr, std::string_view expression, const std::source_location& location);
  ~HrError() override;
  const char* what() const noexcept override;

  HRESULT hr() const noexcept { return hr_; }
  const std::string& expression() const noexcept { return expression_; }

 private:
  HRESULT hr_;
  std::string expression_;
  std::source_location location_;
  std::string text_;
};

// [[noreturn]] lets a LOMUND_FAIL end a non-void function without a return statement after it.
[[noreturn]] void ThrowError(std::string message, const std::source_location& location);
[[noreturn]] void ThrowHrError(HRESULT hr, std::string_view expression, const std::source_location& location);
// Logs a tolerated failure at warn, whatever the threshold.
void LogHrFailure(HRESULT hr, std::string_view expression, const std::source_location& location) noexcept;
std::string HResultToString(HRESULT hr);
std::string ShortSourcePath(const char* file_name);

}  // namespace lomund

// The message is formatted only when the check fails. message_format must be a string literal,
// because it is pasted after the "check failed: … - " literals. __VA_OPT__ drops the comma when no
// arguments follow, and do/while(0) makes the macro one statement inside an unbraced if/else.
#define LOMUND_CHECK(condition, message_format, ...)                                                        \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      ::lomund::ThrowError(::fmt::format("check failed: " #condition " - " message_format __VA_OPT__(, )   \
                                             __VA_ARGS__),                                          \
                           ::std::source_location::current());                                      \
    }                                                                                               \
  } while (0)

#define LOMUND_FAIL(message_format, ...) \
  ::lomund::ThrowError(::fmt::format(message_format __VA_OPT__(, ) __VA_ARGS__), ::std::source_location::current())

// Evaluates the expression exactly once. Only negative codes fail: S_FALSE (1) passes, while
// E_FAIL (0x80004005, negative as int32) throws.
#define LOMUND_CHECK_HR(expression)                                                   \
  do {                                                                                \
    const ::lomund::HRESULT lomund_hr_ = (expression);                                \
    if (::lomund::Failed(lomund_hr_)) {                                               \
      ::lomund::ThrowHrError(lomund_hr_, #expression, ::std::source_location::current()); \
    }                                                                                 \
  } while (0)

// Same test as LOMUND_CHECK_HR, but it logs and lets execution continue.
#define LOMUND_WARN_IF_FAILED(expression)                                                \
  do {                                                                                   \
    const ::lomund::HRESULT lomund_hr_ = (expression);                                   \
    if (::lomund::Failed(lomund_hr_)) {                                                  \
      ::lomund::LogHrFailure(lomund_hr_, #expression, ::std::source_location::current()); \
    }                                                                                    \
  } while (0)
