// HexDecode takes any text: an odd length or a stray character gives an empty
// result, and whatever it accepts comes back from HexEncode in lower case.

#include <algorithm>
#include <cctype>
#include <string_view>

#include "fuzz_check.h"
#include "lomund/media/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lomund::media;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Bytes decoded = HexDecode(text);
  const bool all_digits = std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (size % 2 == 0 && all_digits) {
    LOMUND_FUZZ_CHECK(decoded.size() == size / 2);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    LOMUND_FUZZ_CHECK(HexEncode(decoded) == lower);
  } else {
    LOMUND_FUZZ_CHECK(decoded.empty());
  }
  const std::string encoded = HexEncode(ByteSpan(data, size));
  LOMUND_FUZZ_CHECK(encoded.size() == size * 2);
  LOMUND_FUZZ_CHECK(HexDecode(encoded) == Bytes(data, data + size));
  return 0;
}
