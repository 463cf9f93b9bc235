/*
 * FormatAnswer turns the UTF-16 answer into the UTF-8 bytes to print: either the bare address, or
 * one JSON object built in a 2048-unit buffer. BuildJson chains fixed pieces with three escaped
 * copies of the answer, for url, webpage_url and the single format's url. Any piece that does not
 * fit fails the whole chain, and the caller gets 0. WriteAnswer then prints the returned count of
 * bytes and a line feed.
 */
#include "answer.h"

#include "system.h"

namespace {

constexpr std::size_t kJsonCapacity = 2048;

// Appends text as the inside of a JSON string; false when it does not fit.
bool AppendJsonEscaped(Unit* json, std::size_t* length, const Unit* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (; *text != 0; ++text) {
    Unit escaped[7] = {};
    if (*text == u'"' || *text == u'\\') {
      escaped[0] = u'\\';
      escaped[1] = *text;
    } else if (*text < 0x20) {
      const Unit unicode[] = {u'\\', u'u', u'0', u'0', static_cast<Unit>(kHex[*text >> 4]),
                              static_cast<Unit>(kHex[*text & 0xF]), 0};
      for (std::size_t i = 0; i < 7; ++i) escaped[i] = unicode[i];
    } else {
      escaped[0] = *text;
    }
    // Each escape sequence is appended as one piece, so a cut never leaves half a sequence such as
    // a lone backslash.
    if (!AppendWhole(json, kJsonCapacity, length, escaped)) return false;
  }
  return true;
}

bool BuildJson(const Unit* answer, Unit (&json)[kJsonCapacity]) {
  std::size_t length = 0;
  // The buffer starts as empty text, because AppendWhole appends at the given length.
  json[0] = 0;
  return AppendWhole(json, kJsonCapacity, &length,
                     u"{\"id\":\"lomund\",\"title\":\"lomund\",\"ext\":\"mp4\",\"protocol\":\"rtsp\",\"is_live\":true,"
                     u"\"url\":\"") &&
         AppendJsonEscaped(json, &length, answer) &&
         AppendWhole(json, kJsonCapacity, &length, u"\",\"webpage_url\":\"") &&
         AppendJsonEscaped(json, &length, answer) &&
         AppendWhole(json, kJsonCapacity, &length, u"\",\"formats\":[{\"format_id\":\"lomund\",\"url\":\"") &&
         AppendJsonEscaped(json, &length, answer) &&
         AppendWhole(json, kJsonCapacity, &length, u"\",\"protocol\":\"rtsp\"}]}");
}

}  // namespace

std::size_t FormatAnswer(const Unit* answer, bool json, char (&out)[kOutputBytes]) {
  // The bare form needs no escaping; a conversion that does not fit in 4096 bytes yields 0.
  if (!json) return Utf16ToUtf8(answer, out, kOutputBytes);
  Unit text[kJsonCapacity];
  // An answer too long for the JSON buffer gives empty output and 0 rather than a cut object.
  if (!BuildJson(answer, text)) {
    out[0] = '\0';
    return 0;
  }
  return Utf16ToUtf8(text, out, kOutputBytes);
}

void WriteAnswer(const char* bytes, std::size_t count) {
  WriteStdout(bytes, count);
  WriteStdout("\n", 1);
}
