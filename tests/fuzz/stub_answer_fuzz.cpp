// The stub's printed answer for any answer text: printed whole or not at all,
// and the JSON form always parses, with the answer (lone surrogates as
// U+FFFD) in each of its three URL fields.
//
// Input: the first byte picks the JSON form; the rest is the answer in
// UTF-16, two bytes a unit.

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool json = data[0] & 1;
  std::u16string answer((size - 1) / 2, u'\0');
  std::memcpy(answer.data(), data + 1, answer.size() * sizeof(char16_t));

  char bare[kOutputBytes];
  const std::size_t bare_length = Utf16ToUtf8(answer.c_str(), bare, kOutputBytes);
  char out[kOutputBytes];
  const std::size_t length = FormatAnswer(answer.c_str(), json, out);
  LOMUND_FUZZ_CHECK(length < kOutputBytes);
  if (!json) {
    LOMUND_FUZZ_CHECK(length == bare_length && std::memcmp(out, bare, length) == 0);
    return 0;
  }
  if (length == 0) return 0;
  LOMUND_FUZZ_CHECK(out[length] == '\0');
  const auto parsed = nlohmann::json::parse(out, out + length, nullptr, false);
  LOMUND_FUZZ_CHECK(!parsed.is_discarded());
  LOMUND_FUZZ_CHECK(parsed.is_object());
  // A text cut at its first zero unit, as the stub's own strings are.
  const std::string url(bare, bare_length);
  LOMUND_FUZZ_CHECK(parsed.value("url", std::string("?")) == url);
  LOMUND_FUZZ_CHECK(parsed.value("webpage_url", std::string("?")) == url);
  LOMUND_FUZZ_CHECK(parsed["formats"].is_array() && parsed["formats"].size() == 1);
  LOMUND_FUZZ_CHECK(parsed["formats"][0].value("url", std::string("?")) == url);
  LOMUND_FUZZ_CHECK(parsed.value("protocol", std::string()) == "rtsp");
  return 0;
}
