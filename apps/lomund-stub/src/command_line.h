#pragma once
// What the stub was called with. VRChat may start it with a program name
// first or with the arguments alone; under Wine a native stub's argv[0] is
// then the first real argument.

#include <cstddef>

#include "text.h"

// The arguments as one line, each quoted when it is empty or holds a blank or
// a TAB, for the log.
void BuildCommandLine(int argc, char** argv, Unit* out, std::size_t capacity);
// True when path ends in file_name (ASCII letter case ignored) and that tail
// is the whole path or follows a "\" or "/".
bool EndsWithFileName(const Unit* path, const Unit* file_name);
// True when the token names the stub's own file: not empty, not starting
// with "-", and ending in the file name of the stub's own executable.
bool TokenNamesTheStub(const Unit* token);
// True when argv[0] names the stub's own file (TokenNamesTheStub).
bool CommandLineHasProgramName(int argc, char** argv);
// A question to the stub itself: "--help" or "--version" as the only argument
// of a stub that runs under its own name, lomund-stub. Standing in for
// VRChat's resolver it has that resolver's name, and every call, these
// included, is the resolver's.
enum class OwnQuestion { None, Help, Version };
OwnQuestion AskedAboutItself(int argc, char** argv);
// The first token of a raw command line: the text inside a leading pair of
// double quotes (up to the next quote or the end), else up to the first blank
// or TAB. Cut at the capacity.
void FirstToken(const Unit* command_line, Unit* out, std::size_t capacity);
// Splits a raw command line into arguments by the system's rules (those of
// CommandLineToArgvW): the program name ends at its closing quote or the first
// blank or TAB; in later arguments, 2n backslashes before a quote give n
// backslashes and the quote opens or closes quoting, 2n+1 give n and a
// literal quote, and a third quote in a row inside quoting is a literal one.
// The arguments go into out one after the other, each NUL-terminated, and
// their starts into arguments. Returns their count; argument text beyond
// out's capacity, and arguments beyond max_arguments, are dropped.
std::size_t SplitCommandLine(const Unit* command_line, Unit* out, std::size_t capacity, const Unit** arguments,
                             std::size_t max_arguments);
// The raw line after its program name and the blanks and TABs that follow
// it, quoting untouched; the whole line when it has no program name.
const Unit* SkipProgramName(const Unit* command_line, bool has_program_name);
