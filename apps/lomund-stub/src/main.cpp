// lomund-stub: stands in for VRChat's resolver. Share links are answered with
// the local address lomund-ui gives for them; everything else goes to the
// preserved resolver unchanged.

#include <signal.h>

#include <cstring>

#include "answer.h"
#include "ask_daemon.h"
#include "command_line.h"
#include "config.h"
#include "files.h"
#include "link.h"
#include "lomund/platform/pipe/build_constants.h"
#include "pass_through.h"
#include "stub_log.h"

namespace {

constexpr Unit kBuiltInPrefix[] = u"" LOMUND_SHARE_HOST "/s/";

int StubMain(int argc, char** argv, const struct sigaction* caller_sigpipe) {
  Unit directory[kPathCapacity];
  ModuleDirectory(directory, kPathCapacity);
  StubConfig config;
  DefaultStubConfig(&config);
  LoadStubConfig(directory, &config);

  const bool has_program_name = CommandLineHasProgramName(argc, argv);
  const int start = has_program_name ? 1 : 0;
  if (config.log) {
    Unit raw[kPathCapacity];
    BuildCommandLine(argc, argv, raw, kPathCapacity);
    LogOutsideText(&config, directory, u"invoked: ", raw);
    LogLine(&config, directory,
            has_program_name ? u"  (command line includes a program name)"
                             : u"  (command line is arguments only - no argv[0])");
  }

  const char* link_bytes = FindUrlArgument(argc, argv, start);
  Unit link[kPathCapacity];
  link[0] = 0;
  if (link_bytes != nullptr) Utf8ToUtf16(link_bytes, std::strlen(link_bytes), link, kPathCapacity);
  const Unit* prefix = config.match[0] != 0 ? config.match : kBuiltInPrefix;
  if (link_bytes == nullptr || !MatchesSharePrefix(link, prefix)) {
    LogLine(&config, directory, u"  -> not a lomund link, passing through");
    return PassThrough(&config, directory, argc, argv, start, caller_sigpipe);
  }

  Unit answer[kAnswerCapacity];
  answer[0] = 0;
  if (config.target[0] != 0) {
    AppendBounded(answer, kAnswerCapacity, config.target);
    LogLine(&config, directory, u"  -> lomund link, using the configured target");
  } else if (!AskDaemon(&config, directory, link, answer, kAnswerCapacity)) {
    LogLine(&config, directory, u"  -> unresolved, passing through");
    return PassThrough(&config, directory, argc, argv, start, caller_sigpipe);
  }

  const bool json = WantsJson(argc, argv, start);
  char output[kOutputBytes];
  const std::size_t output_length = FormatAnswer(answer, json, output);
  if (output_length == 0) {
    LogLine(&config, directory, u"  -> unresolved, passing through");
    return PassThrough(&config, directory, argc, argv, start, caller_sigpipe);
  }
  LogLine(&config, directory,
          json ? u"  -> resolved, answering with JSON" : u"  -> resolved, answering with bare URL");
  WriteAnswer(output, output_length);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not end the stub; the preserved resolver
  // gets the caller's own disposition back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction caller_sigpipe {};
  ::sigaction(SIGPIPE, &ignore, &caller_sigpipe);
  return StubMain(argc, argv, &caller_sigpipe);
}
