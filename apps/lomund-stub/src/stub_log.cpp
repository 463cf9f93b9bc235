/*
 * Formats log lines as "HH:MM:SS.mmm  message" ending in CR LF, converts each to UTF-8 and hands
 * it to AppendToLog as a single append. LogError and LogOutsideText build their message first and
 * pass it through LogLine. Every entry point checks config->log first, so nothing is formatted
 * while logging is off.
 */
#include "stub_log.h"

#include "files.h"
#include "log_text.h"
#include "system.h"

namespace {

constexpr std::size_t kErrorMessageCapacity = 512;

// Appends value in decimal with at least `digits` digits.
void AppendNumber(Unit* out, std::size_t capacity, unsigned long value, std::size_t digits) {
  // Digits come out lowest first, and the do-while pads with zeros until `digits` are present: 7
  // with digits 2 gives "70" reversed, then "07"; 0 with digits 1 gives "0".
  Unit reversed[24];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<Unit>(u'0' + value % 10);
    value /= 10;
  } while (value != 0 || count < digits);
  Unit text[24];
  for (std::size_t i = 0; i < count; ++i) text[i] = reversed[count - 1 - i];
  text[count] = 0;
  AppendBounded(out, capacity, text);
}

}  // namespace

void LogLine(const StubConfig* config, const Unit* directory, const Unit* message) {
  if (!config->log) return;
  Unit path[kPathCapacity];
  if (!PathInDirectory(directory, u"lomund-stub.log", path)) return;

  const TimeOfDay now = LocalTimeOfDay();
  Unit line[kPathCapacity];
  line[0] = 0;
  AppendNumber(line, kPathCapacity, static_cast<unsigned long>(now.hour), 2);
  AppendBounded(line, kPathCapacity, u":");
  AppendNumber(line, kPathCapacity, static_cast<unsigned long>(now.minute), 2);
  AppendBounded(line, kPathCapacity, u":");
  AppendNumber(line, kPathCapacity, static_cast<unsigned long>(now.second), 2);
  AppendBounded(line, kPathCapacity, u".");
  AppendNumber(line, kPathCapacity, static_cast<unsigned long>(now.millisecond), 3);
  AppendBounded(line, kPathCapacity, u"  ");
  AppendBounded(line, kPathCapacity, message);
  AppendBounded(line, kPathCapacity, u"\r\n");
  char bytes[kPathCapacity];
  // Utf16ToUtf8 gives 0 when the UTF-8 line with its terminator exceeds kPathCapacity bytes, so
  // such a line is dropped rather than cut.
  const std::size_t count = Utf16ToUtf8(line, bytes, sizeof bytes);
  if (count == 0) return;
  AppendToLog(path, bytes, count);
}

void LogError(const StubConfig* config, const Unit* directory, const Unit* message, unsigned long error) {
  if (!config->log) return;
  // Zeroed because AppendBounded measures dst first, so it must start from an empty string.
  Unit text[kErrorMessageCapacity] = {};
  AppendBounded(text, kErrorMessageCapacity, message);
  AppendBounded(text, kErrorMessageCapacity, u" (error ");
  AppendNumber(text, kErrorMessageCapacity, error, 1);
  AppendBounded(text, kErrorMessageCapacity, u")");
  LogLine(config, directory, text);
}

void LogOutsideText(const StubConfig* config, const Unit* directory, const Unit* label, const Unit* text) {
  if (!config->log) return;
  Unit message[kPathCapacity];
  message[0] = 0;
  const std::size_t length = AppendBounded(message, kPathCapacity, label);
  MakeLoggable(text, message + length, kPathCapacity - length);
  LogLine(config, directory, message);
}
