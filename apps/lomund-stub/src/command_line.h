#pragma once
// What the stub was called with. VRChat may start it with a program name
// first or with the arguments alone; under Wine argv[0] is then the first
// real argument.

#include <cstddef>

#include "text.h"

// The arguments as one line, each quoted when it is empty or holds a blank or
// a TAB, for the log.
void BuildCommandLine(int argc, char** argv, Unit* out, std::size_t capacity);
// True when path ends in file_name (ASCII letter case ignored) and that tail
// is the whole path or follows a "\" or "/".
bool EndsWithFileName(const Unit* path, const Unit* file_name);
// True when argv[0] names the stub's own file: not empty, not starting with
// "-", and ending in the file name of the stub's own executable.
bool CommandLineHasProgramName(int argc, char** argv);
