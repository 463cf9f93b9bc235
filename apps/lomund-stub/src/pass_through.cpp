#include "pass_through.h"

#include <alloca.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "stub_log.h"

int PassThrough(const StubConfig* config, const Unit* directory, int argc, char** argv, int start,
                const struct sigaction* caller_sigpipe) {
  char path[kPathBytes];
  struct stat info {};
  if (!PathInDirectory(directory, config->original, path) || ::stat(path, &info) != 0) {
    LogLine(config, directory, u"passthrough FAILED: original not found");
    return 1;
  }
  // The argument vector lives on the stack: it is no larger than the one the
  // kernel gave us there.
  const int count = argc - start;
  auto** arguments = static_cast<char**>(alloca(sizeof(char*) * static_cast<std::size_t>(count + 2)));
  arguments[0] = path;
  for (int i = 0; i < count; ++i) arguments[i + 1] = argv[start + i];
  arguments[count + 1] = nullptr;

  ::sigaction(SIGPIPE, caller_sigpipe, nullptr);
  ::execv(path, arguments);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  LogLine(config, directory, u"passthrough FAILED: CreateProcessW");
  return 1;
}
