#pragma once
// What the stub asks of the system. Each concern has one file per platform:
// posix/*.cpp for the native build, windows/*.cpp for the Windows build that
// runs under Wine; everything else in the stub is the same code for both.

#include <cstddef>
#include <cstdint>

#include "text.h"

// --- files (files.cpp) ---

// The path of the stub's own executable; false (out empty) when it cannot be
// obtained. A native path loses a trailing " (deleted)", which appears once
// the file has been replaced under the running stub.
bool ModulePath(Unit* out, std::size_t capacity);
// Reads at most `capacity` bytes from the start of the file: the count, or -1
// when it cannot be opened or read.
long ReadFileStart(const Unit* path, char* bytes, std::size_t capacity);
// Appends the bytes to the log file in one write, creating the file private to
// the user and starting it afresh once it exceeds 1 MiB. Failures lose the
// line silently.
void AppendToLog(const Unit* path, const char* bytes, std::size_t count);
bool FileExists(const Unit* path);

// --- clock (clock.cpp) ---

struct TimeOfDay {
  int hour, minute, second, millisecond;
};
TimeOfDay LocalTimeOfDay();

// --- random (random.cpp) ---

// Fills the bytes from the system's random source; false when it fails.
bool FillRandom(unsigned char* bytes, std::size_t count);

// --- process (process.cpp) ---

// How the stub was called. argv holds the arguments as UTF-8, argv[0]
// included; raw is the command line as the log shows it; the arguments that
// count start at index start (1 when argv[0] is a program name).
struct Invocation {
  int argc;
  char** argv;
  const Unit* raw;
  int start;
};

// Sets the process up before anything else runs (a reader that goes away
// must not end the stub).
void PrepareProcess();
// Fills the invocation from what main received and the system knows; raw
// points into raw_text.
void ReadInvocation(int argc, char** argv, Invocation* out, Unit* raw_text, std::size_t capacity);
// Writes to standard output in one call; a closed or broken output loses the
// bytes silently.
void WriteStdout(const char* bytes, std::size_t count);
// Runs the preserved resolver at path with the caller's arguments, standard
// handles, environment and working directory: false when it cannot be
// started; otherwise *exit_code is its exit code (the native build replaces
// the stub and never comes back).
bool RunOriginal(const Unit* path, const Invocation* invocation, int* exit_code);
// The system call RunOriginal starts the resolver with, as the log names it.
extern const Unit kRunOriginalCall[];

// --- pipe (pipe.cpp) ---

using PipeHandle = std::uintptr_t;

enum class PipeOpening { Open, NotAvailable, CouldNotOpen };

// Connects to the pipe named (UTF-8), waiting at most wait_ms for room. Not
// available: no server, or still busy; could not open: refused access or any
// other failure. *error is the number the log shows for a failure.
PipeOpening OpenPipe(const char* name, int wait_ms, PipeHandle* pipe, unsigned long* error);
// One write of all the bytes within timeout_ms; false when not every byte went.
bool SendToPipe(PipeHandle pipe, const char* bytes, std::size_t count, int timeout_ms);
// One read that waits at most timeout_ms for data: the count, 0 when the
// other end closed, -1 on failure or when nothing came in time.
long ReceiveFromPipe(PipeHandle pipe, char* into, std::size_t room, int timeout_ms);
void ClosePipe(PipeHandle pipe);
