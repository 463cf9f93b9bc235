#pragma once
// Fixed-capacity UTF-16 text. Every capacity counts the terminator (a buffer
// of N units holds at most N-1 characters) and text that does not fit is cut.

#include <cstddef>

using Unit = char16_t;

std::size_t TextLength(const Unit* text);
// Appends src at the end of dst, stopping at capacity-1 units; always
// terminates dst. Returns the new length.
std::size_t AppendBounded(Unit* dst, std::size_t capacity, const Unit* src);
// Appends all of src at *length or nothing; false when it does not fit.
bool AppendWhole(Unit* dst, std::size_t capacity, std::size_t* length, const Unit* src);
// Removes trailing TAB, LF, CR and blanks in place; returns the new length.
std::size_t TrimTrailing(Unit* text);
// Empties dst, appends src bounded, trims; returns the resulting length.
std::size_t CopyTrimmed(Unit* dst, std::size_t capacity, const Unit* src);
bool ContainsText(const Unit* text, const Unit* part);  // false for an empty part
bool StartsWithText(const Unit* text, const Unit* prefix);
bool SameText(const Unit* a, const Unit* b);
Unit AsciiLower(Unit unit);

// UTF-8 to UTF-16 the way the system's UTF-8 code page converts without flags:
// invalid bytes become U+FFFD. Returns the units written, terminator not
// counted; 0 with out emptied when the input is empty or the result (with its
// terminator) does not fit.
std::size_t Utf8ToUtf16(const char* bytes, std::size_t count, Unit* out, std::size_t capacity);
// UTF-16 to UTF-8 by the same rule; lone surrogates become U+FFFD. Returns the
// bytes written, terminator not counted; 0 with out emptied when the text is
// empty or the result does not fit.
std::size_t Utf16ToUtf8(const Unit* text, char* out, std::size_t capacity);
