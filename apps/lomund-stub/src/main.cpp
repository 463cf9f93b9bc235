// lomund-stub: stands in for VRChat's resolver. Share links are answered with
// the local address lomund-ui gives for them; everything else goes to the
// preserved resolver unchanged.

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
#include "system.h"

namespace {

// The prefix is compared with the text right after "://", so it begins with the host and not a
// scheme.
constexpr Unit kBuiltInPrefix[] = u"" LOMUND_SHARE_HOST "/s/";
constexpr char kHelp[] =
    "Usage: lomund-stub [--help | --version]\n"
    "lomund-ui puts this program in place of VRChat's resolver (yt-dlp.exe in VRChat's\n"
    "Tools folder). There it answers share links with the address lomund-ui plays them\n"
    "at, and hands every other call to VRChat's own resolver unchanged.\n";
constexpr char kVersionLine[] = "lomund-stub " LOMUND_VERSION "\n";

// Answers --help and --version; false when the call is not such a question.
bool AnswerOwnQuestion(int argc, char** argv) {
  switch (AskedAboutItself(argc, argv)) {
    case OwnQuestion::Help:
      // sizeof counts the terminating NUL, which is not written.
      WriteStdout(kHelp, sizeof kHelp - 1);
      return true;
    case OwnQuestion::Version:
      WriteStdout(kVersionLine, sizeof kVersionLine - 1);
      return true;
    case OwnQuestion::None:
      return false;
  }
  return false;
}

// The order matters: the directory locates the config, the config decides logging, and only then
// is the invocation logged and the link looked at.
int StubMain(int argc, char** argv) {
  Unit directory[kPathCapacity];
  ModuleDirectory(directory, kPathCapacity);
  StubConfig config;
  DefaultStubConfig(&config);
  // A missing or bad file is not an error; the defaults stay.
  LoadStubConfig(directory, &config);

  Unit raw[kPathCapacity];
  Invocation invocation{};
  ReadInvocation(argc, argv, &invocation, raw, kPathCapacity);
  // From here on, argc and argv are the ones ReadInvocation produced, not those of main; start is
  // the index of the first real argument.
  argc = invocation.argc;
  argv = invocation.argv;
  const int start = invocation.start;
  if (config.log) {
    LogOutsideText(&config, directory, u"invoked: ", invocation.raw);
    LogLine(&config, directory,
            start == 1 ? u"  (command line includes a program name)"
                       : u"  (command line is arguments only - no argv[0])");
  }

  const char* link_bytes = FindUrlArgument(argc, argv, start);
  Unit link[kPathCapacity];
  link[0] = 0;
  if (link_bytes != nullptr) Utf8ToUtf16(link_bytes, std::strlen(link_bytes), link, kPathCapacity);
  // A configured match replaces the built-in prefix completely.
  const Unit* prefix = config.match[0] != 0 ? config.match : kBuiltInPrefix;
  if (link_bytes == nullptr || !MatchesSharePrefix(link, prefix)) {
    LogLine(&config, directory, u"  -> not a lomund link, passing through");
    return PassThrough(&config, directory, &invocation);
  }

  Unit answer[kAnswerCapacity];
  answer[0] = 0;
  // A configured target answers every share link without asking lomund-ui.
  if (config.target[0] != 0) {
    AppendBounded(answer, kAnswerCapacity, config.target);
    LogLine(&config, directory, u"  -> lomund link, using the configured target");
  } else if (!AskDaemon(&config, directory, link, answer, kAnswerCapacity)) {
    LogLine(&config, directory, u"  -> unresolved, passing through");
    return PassThrough(&config, directory, &invocation);
  }

  const bool json = WantsJson(argc, argv, start);
  char output[kOutputBytes];
  const std::size_t output_length = FormatAnswer(answer, json, output);
  // An answer that cannot be printed whole goes to the preserved resolver, so the caller still
  // gets some reply.
  if (output_length == 0) {
    LogLine(&config, directory, u"  -> unresolved, passing through");
    return PassThrough(&config, directory, &invocation);
  }
  LogLine(&config, directory,
          json ? u"  -> resolved, answering with JSON" : u"  -> resolved, answering with bare URL");
  WriteAnswer(output, output_length);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();
  // Own questions are answered before any config or log file is touched.
  if (AnswerOwnQuestion(argc, argv)) return 0;
  return StubMain(argc, argv);
}
