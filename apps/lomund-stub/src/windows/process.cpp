// The Windows stub's process: the raw command line as the caller wrote it,
// and the pass-through as a child whose exit code becomes the stub's.
#include <windows.h>
#include <shellapi.h>

#include "command_line.h"
#include "files.h"
#include "system.h"

namespace {

// The arguments in UTF-8. Static, not on the heap: a command line holds at
// most 32767 units, each of which takes at most 3 bytes in UTF-8 (a surrogate
// pair takes 4 for 2 units), plus a terminator per argument.
char argument_bytes[3 * kPathCapacity + kPathCapacity];
char* arguments[kPathCapacity / 2 + 1];

const wchar_t* Wide(const Unit* text) { return reinterpret_cast<const wchar_t*>(text); }

// Splits the raw line as the system does; argc 0 and a null argv when it
// cannot.
void SplitArguments(const Unit* raw, Invocation* out) {
  out->argc = 0;
  out->argv = nullptr;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(Wide(raw), &count);
  if (wide == nullptr) return;
  std::size_t used = 0;
  int converted = 0;
  for (; converted < count && converted < static_cast<int>(sizeof arguments / sizeof *arguments) - 1; ++converted) {
    char* into = argument_bytes + used;
    const std::size_t room = sizeof argument_bytes - used;
    if (room == 0) break;
    into[0] = '\0';
    const auto* text = reinterpret_cast<const Unit*>(wide[converted]);
    const std::size_t length = text[0] == 0 ? 0 : Utf16ToUtf8(text, into, room);
    if (text[0] != 0 && length == 0) break;
    arguments[converted] = into;
    used += length + 1;
  }
  arguments[converted] = nullptr;
  ::LocalFree(wide);
  out->argc = converted;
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
