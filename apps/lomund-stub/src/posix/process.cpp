// The native stub's process: argv as the kernel gave it, and the pass-through
// by exec, so that the preserved resolver keeps the stub's pid and handles.
#include <alloca.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "command_line.h"
#include "files.h"
#include "system.h"

namespace {

// The caller's SIGPIPE disposition, which the preserved resolver gets back.
struct sigaction caller_sigpipe {};

void IgnoreSigpipe(struct sigaction* previous) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, previous);
}

}  // namespace

void PrepareProcess() { IgnoreSigpipe(&caller_sigpipe); }

void ReadInvocation(int argc, char** argv, Invocation* out, Unit* raw_text, std::size_t capacity) {
  BuildCommandLine(argc, argv, raw_text, capacity);
  out->argc = argc;
  out->argv = argv;
  out->raw = raw_text;
  out->start = CommandLineHasProgramName(argc, argv) ? 1 : 0;
}

void WriteStdout(const char* bytes, std::size_t count) {
  ssize_t written;
  do {
    written = ::write(STDOUT_FILENO, bytes, count);
  } while (written < 0 && errno == EINTR);
}

const Unit kRunOriginalCall[] = u"execv";

bool RunOriginal(const Unit* path, const Invocation* invocation, int* /*exit_code*/) {
  char native[kPathBytes];
  if (Utf16ToUtf8(path, native, sizeof native) == 0) return false;
  // The argument vector lives on the stack: it is no larger than the one the
  // kernel gave us there.
  const int count = invocation->argc - invocation->start;
  auto** arguments = static_cast<char**>(alloca(sizeof(char*) * static_cast<std::size_t>(count + 2)));
  arguments[0] = native;
  for (int i = 0; i < count; ++i) arguments[i + 1] = invocation->argv[invocation->start + i];
  arguments[count + 1] = nullptr;

  ::sigaction(SIGPIPE, &caller_sigpipe, nullptr);
  ::execv(native, arguments);
  IgnoreSigpipe(nullptr);
  return false;
}
