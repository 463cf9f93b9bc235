#pragma once
// The one rule for control characters in outside text: in a log line each
// becomes '?', so that such text can neither forge nor split a line.

namespace lomund {

inline bool IsControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

inline constexpr char kControlCharacterShown = '?';

}  // namespace lomund
