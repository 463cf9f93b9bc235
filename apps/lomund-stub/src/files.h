#pragma once
// Where the stub finds itself and the files beside it.

#include <cstddef>

#include "text.h"

inline constexpr std::size_t kPathCapacity = 32768;  // UTF-16 units
inline constexpr std::size_t kPathBytes = 4096;      // what the kernel accepts

// The path of the stub's own executable; false (out empty) when it cannot be
// obtained. A trailing " (deleted)", which appears once the file has been
// replaced under the running stub, is not part of it.
bool ModulePath(Unit* out, std::size_t capacity);
// The stub's directory, ending in its separator; empty when the path cannot
// be obtained, so that files are then found in the current directory.
void ModuleDirectory(Unit* out, std::size_t capacity);
// directory + name as a file system path; false when it does not fit.
bool PathInDirectory(const Unit* directory, const Unit* name, char (&out)[kPathBytes]);
