#pragma once
// The two passes over lomund-ui's command line and the update URL that
// follows from the signal URL. Pass 1 runs before anything exists and decides
// the instance; pass 2 runs after Qt has taken the arguments it understands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lomund::ui {

struct InstanceOptions {
  std::uint16_t rtsp_port = 0;
  std::string pipe_name;
  bool debug_log = false;
  bool help = false;
  bool version = false;
  // A value the program cannot take, as one line for standard error; empty
  // when every value is good.
  std::string problem;
};

// What pass 2 found; an option that was not given stays empty.
struct HostOptions {
  std::optional<std::uint16_t> rtsp_port;
  std::optional<std::string> pipe_name;
  std::optional<std::string> signal_url;
  std::optional<std::string> update_url;
  bool no_stub = false;
};

// The arguments after the program name.
std::vector<std::string> ArgumentsAfterProgram(int argc, char** argv);

// "--rtsp-port", "--pipe", "--debug-log", "--help" and "--version"; `defaults`
// supplies port and pipe. A port that is not a decimal number from 0 to 65535
// is a problem.
InstanceOptions ReadInstanceOptions(const std::vector<std::string>& arguments, InstanceOptions defaults);
// "--update-url", "--no-stub", "--rtsp-port", "--pipe" and "--signal".
HostOptions ReadHostOptions(const std::vector<std::string>& arguments);

// What "--help" prints.
std::string HelpText();

// "https://<host>/latest" for a "wss://<host>/..." signal URL; empty (no
// update check) for anything else.
std::string UpdateUrlForSignal(const std::string& signal_url);

}  // namespace lomund::ui
