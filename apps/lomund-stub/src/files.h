#pragma once
// Where the stub finds itself and the files beside it.

#include <cstddef>

#include "text.h"

inline constexpr std::size_t kPathCapacity = 32768;  // UTF-16 units
inline constexpr std::size_t kPathBytes = 4096;      // what the kernel accepts

// The stub's directory, ending in its separator; empty when the path cannot
// be obtained, so that files are then found in the current directory.
void ModuleDirectory(Unit* out, std::size_t capacity);
// directory + name into a kPathCapacity buffer; false when it does not fit.
bool PathInDirectory(const Unit* directory, const Unit* name, Unit* out);
