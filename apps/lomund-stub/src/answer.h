#pragma once
// Printing the answer for VRChat: the bare address or one line of yt-dlp style
// JSON.

#include <cstddef>

#include "text.h"

inline constexpr std::size_t kOutputBytes = 4096;

// The printed form of the answer in UTF-8, line feed not included. Returns its
// length, or 0 when it would not fit (the JSON line in 2047 units, the bytes
// in 4096): an answer is printed whole or not at all.
std::size_t FormatAnswer(const Unit* answer, bool json, char (&out)[kOutputBytes]);
// Writes the formatted answer, then a line feed, to standard output. A closed
// or broken standard output loses them silently.
void WriteAnswer(const char* bytes, std::size_t count);
