// The Windows stub's process: the raw command line as the caller wrote it,
// and the pass-through as a child whose exit code becomes the stub's.
#include <windows.h>

#include "command_line.h"
#include "files.h"
#include "system.h"

namespace {

// The arguments, split and then in UTF-8. Static, not on the heap: a command
// line holds at most 32767 units and so at most 16384 arguments; split, they
// take at most a terminator more each, and in UTF-8 at most 3 bytes per unit.
Unit split_text[2 * kPathCapacity];
const Unit* split_arguments[kPathCapacity / 2 + 1];
char argument_bytes[6 * kPathCapacity];
char* arguments[kPathCapacity / 2 + 1];

// Splits the raw line as the system does (without loading the shell's
// library, which would cost every call tens of milliseconds under Wine).
void SplitArguments(const Unit* raw, Invocation* out) {
  const std::size_t count = SplitCommandLine(raw, split_text, sizeof split_text / sizeof(Unit), split_arguments,
                                             sizeof split_arguments / sizeof *split_arguments - 1);
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    arguments[i] = argument_bytes + used;
    arguments[i][0] = '\0';
    used += (split_arguments[i][0] == 0 ? 0 : Utf16ToUtf8(split_arguments[i], arguments[i], sizeof argument_bytes - used)) + 1;
  }
  arguments[count] = nullptr;
  out->argc = static_cast<int>(count);
  out->argv = arguments;
}

}  // namespace

void PrepareProcess() {
  // Nothing to do: a write to a reader that went away fails without ending
  // the process here.
}

void ReadInvocation(int /*argc*/, char** /*argv*/, Invocation* out, Unit* raw_text, std::size_t capacity) {
  raw_text[0] = 0;
  AppendBounded(raw_text, capacity, reinterpret_cast<const Unit*>(::GetCommandLineW()));
  out->raw = raw_text;
  SplitArguments(raw_text, out);
  Unit token[kPathCapacity];
  FirstToken(raw_text, token, kPathCapacity);
  out->start = TokenNamesTheStub(token) ? 1 : 0;
}

void WriteStdout(const char* bytes, std::size_t count) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(output, bytes, static_cast<DWORD>(count), &written, nullptr);
}

const Unit kRunOriginalCall[] = u"CreateProcessW";

bool RunOriginal(const Unit* path, const Invocation* invocation, int* exit_code) {
  // The caller's arguments go on as the caller wrote them, quoting included.
  Unit command_line[kPathCapacity];
  command_line[0] = 0;
  AppendBounded(command_line, kPathCapacity, u"\"");
  AppendBounded(command_line, kPathCapacity, path);
  AppendBounded(command_line, kPathCapacity, u"\" ");
  AppendBounded(command_line, kPathCapacity, SkipProgramName(invocation->raw, invocation->start == 1));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command_line), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return false;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  *exit_code = static_cast<int>(code);
  return true;
}
