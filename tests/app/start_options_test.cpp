/*
 * Checks the two passes over the command line: ReadInstanceOptions takes only what picks the
 * instance (port, pipe, debug log, help, version) over given defaults and reports a bad port in
 * problem, and ReadHostOptions reads the host's settings. It also checks how the update address
 * follows the signal address and that the program name is dropped from argv.
 */
#include "start_options.h"

#include <gtest/gtest.h>

namespace lomund::ui {
namespace {

// Every case starts from these; a missing or refused value leaves port 8554 and this pipe name.
const InstanceOptions kDefaults{8554, R"(\\.\pipe\lomund)", false, false, false, {}};

struct InstanceCase {
  std::vector<std::string> arguments;
  std::uint16_t port;
  std::string pipe;
  bool debug_log;
};

TEST(InstanceOptionsTest, FirstPassTable) {
  // An option that needs a value takes the next word, even one starting with "--", and is ignored
  // when no word follows. The last repeat wins, names match with their case, and the first pass
  // reads past options it does not take, such as --signal.
  const std::vector<InstanceCase> cases = {
      {{}, 8554, R"(\\.\pipe\lomund)", false},
      {{"--rtsp-port"}, 8554, R"(\\.\pipe\lomund)", false},
      {{"--rtsp-port", "9000"}, 9000, R"(\\.\pipe\lomund)", false},
      {{"--rtsp-port", "9000", "--rtsp-port", "9001"}, 9001, R"(\\.\pipe\lomund)", false},
      {{"--rtsp-port", "65535"}, 65535, R"(\\.\pipe\lomund)", false},
      {{"--rtsp-port", "0"}, 0, R"(\\.\pipe\lomund)", false},
      {{"--pipe", "--debug-log"}, 8554, "--debug-log", false},
      {{"--debug-log", "--pipe", "p"}, 8554, "p", true},
      {{"--signal", "--rtsp-port", "9000"}, 9000, R"(\\.\pipe\lomund)", false},
      {{"--RTSP-PORT", "9000", "--debug"}, 8554, R"(\\.\pipe\lomund)", false},
      {{"--no-stub", "--update-url", "u"}, 8554, R"(\\.\pipe\lomund)", false},
  };
  for (const InstanceCase& c : cases) {
    const InstanceOptions options = ReadInstanceOptions(c.arguments, kDefaults);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(options.rtsp_port, c.port);
    EXPECT_EQ(options.pipe_name, c.pipe);
    EXPECT_EQ(options.debug_log, c.debug_log);
  }
}

// A port that is not a decimal number from 0 to 65535 is refused, in one
// line that names the option and the value.
TEST(InstanceOptionsTest, BadPortsAreProblems) {
  // Only plain decimal digits count: signs, spaces, hexadecimal, the empty string and values above
  // 65535 are all refused.
  for (const std::string value : {"abc", "70000", "65536", "12ab", "-1", "+80", " 80", "", "0x50"}) {
    const InstanceOptions options = ReadInstanceOptions({"--rtsp-port", value}, kDefaults);
    EXPECT_EQ(options.problem, "lomund-ui: --rtsp-port takes a port number from 0 to 65535, not \"" + value + "\"")
        << value;
    EXPECT_EQ(options.rtsp_port, 8554) << value;
  }
  EXPECT_EQ(ReadInstanceOptions({"--rtsp-port", "9000"}, kDefaults).problem, "");
  // Here --rtsp-port is the value of --pipe, so no port is read and nothing is refused.
  EXPECT_EQ(ReadInstanceOptions({"--pipe", "--rtsp-port"}, kDefaults).problem, "");
}

TEST(InstanceOptionsTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    bool help;
    bool version;
  } const cases[] = {
      {{"--help"}, true, false},
      {{"--version"}, false, true},
      {{"--rtsp-port", "abc", "--help"}, true, false},
      {{"--pipe", "--help"}, false, false},
      {{"-h", "--HELP", "-v"}, false, false},
  };
  // --help is still seen after a refused port, but not as the value of --pipe; short forms and
  // other letter cases are not options.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const InstanceOptions options = ReadInstanceOptions(c.arguments, kDefaults);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
  }
}

TEST(HostOptionsTest, SecondPassTable) {
  struct Case {
    std::vector<std::string> arguments;
    HostOptions expected;
  };
  // Builds default HostOptions changed by one setter, so each case spells out only what differs
  // from the defaults.
  const auto with = [](auto set) {
    HostOptions options;
    set(options);
    return options;
  };
  // The second pass keeps --signal without a value at its default, lets --update-url take an
  // option-like word, keeps the last repeat, and skips --debug-log and unknown options while still
  // reading what follows them.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--no-stub"}, with([](HostOptions& o) { o.no_stub = true; })},
      {{"--signal", "ws://127.0.0.1:1/signal"}, with([](HostOptions& o) { o.signal_url = "ws://127.0.0.1:1/signal"; })},
      {{"--signal"}, {}},
      {{"--update-url", "--no-stub"}, with([](HostOptions& o) { o.update_url = "--no-stub"; })},
      {{"--update-url", "a", "--update-url", "b"}, with([](HostOptions& o) { o.update_url = "b"; })},
      {{"--rtsp-port", "0", "--pipe", "/tmp/p"}, with([](HostOptions& o) {
         o.rtsp_port = 0;
         o.pipe_name = "/tmp/p";
       })},
      {{"--debug-log", "--rtsp-port", "9000"}, with([](HostOptions& o) { o.rtsp_port = 9000; })},
      {{"--signal", "", "--unknown"}, with([](HostOptions& o) { o.signal_url = ""; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const HostOptions options = ReadHostOptions(c.arguments);
    EXPECT_EQ(options.rtsp_port, c.expected.rtsp_port);
    EXPECT_EQ(options.pipe_name, c.expected.pipe_name);
    EXPECT_EQ(options.signal_url, c.expected.signal_url);
    EXPECT_EQ(options.update_url, c.expected.update_url);
    EXPECT_EQ(options.no_stub, c.expected.no_stub);
  }
}

TEST(UpdateUrlTest, FollowsTheSignalHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://h", "https://h/latest"},
      {"wss://lomund.app/signal", "https://lomund.app/latest"},
      {"wss://h:8443/a/b?c", "https://h:8443/latest"},
      {"ws://127.0.0.1:9000/signal", ""},
      {"WSS://h/signal", ""},
      {"https://h/signal", ""},
      {"", ""},
      {"wss:/h/x", ""},
      {"/wss://h", ""},
  };
  for (const auto& [signal, update] : cases) EXPECT_EQ(UpdateUrlForSignal(signal), update) << signal;
}

TEST(ArgumentsTest, SkipsTheProgramName) {
  char program[] = "lomund-ui";
  char option[] = "--no-stub";
  char* argv[] = {program, option, nullptr};
  // argc counts the program name in argv[0], which is left out.
  EXPECT_EQ(ArgumentsAfterProgram(2, argv), std::vector<std::string>{"--no-stub"});
}

}  // namespace
}  // namespace lomund::ui
