/*
 * Parses lomund-ui's command line in two independent passes over the same argument list. Both
 * passes use ScanOptions; each supplies which options take a value and what to do with each
 * option. Pass 1 returns defaults overridden by the arguments, plus a message for a bad port. Pass
 * 2 records only what was given. UpdateUrlForSignal turns a secure WebSocket origin into the
 * update check's HTTPS address.
 */
#include "start_options.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>
#include <string_view>

#include "lomund/session/share_link.h"

namespace lomund::ui {
namespace {

// The options of one pass: those taking a value get it, the others get
// nothing. A value is consumed and never read as an option; an option that
// needs a value but ends the line is ignored, and so are unknown arguments.
void ScanOptions(const std::vector<std::string>& arguments,
                 const std::function<bool(std::string_view option)>& takes_value,
                 const std::function<void(std::string_view option, const std::string* value)>& apply) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (!takes_value(option)) {
      apply(option, nullptr);
      continue;
    }
    // An option that needs a value but comes last ends the scan; nothing follows it anyway.
    if (i + 1 >= arguments.size()) return;
    apply(option, &arguments[++i]);
  }
}

// A decimal port number, digits only; nothing for anything else.
std::optional<std::uint16_t> PortValue(const std::string& value) {
  std::uint16_t port = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, port);
  // from_chars rejects values above 65535 as out of range, and stop != end rejects trailing text.
  // So "8554" gives 8554, while "70000", "80x" and "+80" give nothing.
  if (value.empty() || value.front() == '-' || value.front() == '+' || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::vector<std::string> ArgumentsAfterProgram(int argc, char** argv) {
  std::vector<std::string> arguments;
  // A null argv entry becomes an empty string rather than being skipped, so positions are kept.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return arguments;
}

InstanceOptions ReadInstanceOptions(const std::vector<std::string>& arguments, InstanceOptions defaults) {
  InstanceOptions options = std::move(defaults);
  ScanOptions(
      arguments, [](std::string_view option) { return option == "--rtsp-port" || option == "--pipe"; },
      [&options](std::string_view option, const std::string* value) {
        if (option == "--rtsp-port") {
          if (const std::optional<std::uint16_t> port = PortValue(*value)) {
            options.rtsp_port = *port;
          } else if (options.problem.empty()) {
            options.problem =
                fmt::format("lomund-ui: --rtsp-port takes a port number from 0 to 65535, not \"{}\"", *value);
          }
        } else if (option == "--pipe") {
          // A repeated "--pipe" keeps the last value, and an empty value is stored as given.
          options.pipe_name = *value;
        } else if (option == "--debug-log") {
          options.debug_log = true;
        } else if (option == "--help") {
          options.help = true;
        } else if (option == "--version") {
          options.version = true;
        }
      });
  return options;
}

HostOptions ReadHostOptions(const std::vector<std::string>& arguments) {
  HostOptions options;
  ScanOptions(
      arguments,
      [](std::string_view option) {
        return option == "--update-url" || option == "--rtsp-port" || option == "--pipe" || option == "--signal";
      },
      [&options](std::string_view option, const std::string* value) {
        if (option == "--update-url") options.update_url = *value;
        else if (option == "--rtsp-port" && PortValue(*value)) options.rtsp_port = PortValue(*value);
        else if (option == "--pipe") options.pipe_name = *value;
        else if (option == "--signal") options.signal_url = *value;
        else if (option == "--no-stub") options.no_stub = true;
      });
  return options;
}

std::string HelpText() {
  // {0} is replaced by the share host. The doubled backslashes in the source print as single ones.
  return fmt::format(
      "Usage: lomund-ui [option...]\n"
      "Shares a screen or a window, with its sound, into VRChat's video players, and plays\n"
      "the shares of others there.\n"
      "\n"
      "  --signal URL         the signal server (wss://{0}/signal); \"\" runs without one\n"
      "  --rtsp-port N        the local RTSP port (8554); 0 takes any free port\n"
      "  --pipe NAME          the pipe lomund-stub asks (\\\\.\\pipe\\lomund, or a path)\n"
      "  --no-stub            leave VRChat's resolver alone\n"
      "  --debug-log          log at debug level\n"
      "  --update-url URL     where the update check asks; \"\" asks nowhere\n"
      "  --restore-vrchat [--tools-dir DIR]\n"
      "                       put VRChat's resolver back and exit\n"
      "  --help               show this and exit\n"
      "  --version            show the version and exit\n"
      "\n"
      "LOMUND_VRCHAT_PREFIX names VRChat's Wine prefix; LOMUND_LOG sets the log level.\n",
      session::kShareHost);
}

std::string UpdateUrlForSignal(const std::string& signal_url) {
  std::string origin = signal_url;
  const std::size_t scheme_end = origin.find("//");
  // Searches for the first "/" after the scheme's "//". Without a "//", the search starts at 1, so
  // a leading "/" does not cut the string to nothing.
  const std::size_t path_start = origin.find('/', scheme_end == std::string::npos ? 1 : scheme_end + 2);
  if (path_start != std::string::npos && path_start > 0) origin.resize(path_start);
  constexpr std::string_view kSecure = "wss://";
  if (!origin.starts_with(kSecure)) return {};
  return "https://" + origin.substr(kSecure.size()) + "/latest";
}

}  // namespace lomund::ui
