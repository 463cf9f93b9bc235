/*
 * Runs the preserved resolver found beside the stub and returns its exit code, or 1 after logging
 * why it could not run.
 */
#include "pass_through.h"

#include "files.h"
#include "stub_log.h"

int PassThrough(const StubConfig* config, const Unit* directory, const Invocation* invocation) {
  Unit path[kPathCapacity];
  if (!PathInDirectory(directory, config->original, path) || !FileExists(path)) {
    LogLine(config, directory, u"passthrough FAILED: original not found");
    return 1;
  }
  // 1 stays the result unless RunOriginal sets the child's code.
  int exit_code = 1;
  if (!RunOriginal(path, invocation, &exit_code)) {
    Unit line[64] = u"passthrough FAILED: ";
    AppendBounded(line, sizeof line / sizeof *line, kRunOriginalCall);
    LogLine(config, directory, line);
    return 1;
  }
  return exit_code;
}
