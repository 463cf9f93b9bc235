#include "lomund/ui/start_options.h"

#include <cstdlib>
#include <functional>
#include <string_view>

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
    if (i + 1 >= arguments.size()) return;
    apply(option, &arguments[++i]);
  }
}

std::uint16_t PortValue(const std::string& value) { return static_cast<std::uint16_t>(std::atoi(value.c_str())); }

}  // namespace

std::vector<std::string> ArgumentsAfterProgram(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return arguments;
}

InstanceOptions ReadInstanceOptions(const std::vector<std::string>& arguments, InstanceOptions defaults) {
  InstanceOptions options = std::move(defaults);
  ScanOptions(
      arguments, [](std::string_view option) { return option == "--rtsp-port" || option == "--pipe"; },
      [&options](std::string_view option, const std::string* value) {
        if (option == "--rtsp-port") options.rtsp_port = PortValue(*value);
        else if (option == "--pipe") options.pipe_name = *value;
        else if (option == "--debug-log") options.debug_log = true;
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
        else if (option == "--rtsp-port") options.rtsp_port = PortValue(*value);
        else if (option == "--pipe") options.pipe_name = *value;
        else if (option == "--signal") options.signal_url = *value;
        else if (option == "--no-stub") options.no_stub = true;
      });
  return options;
}

std::string UpdateUrlForSignal(const std::string& signal_url) {
  std::string origin = signal_url;
  const std::size_t scheme_end = origin.find("//");
  const std::size_t path_start = origin.find('/', scheme_end == std::string::npos ? 1 : scheme_end + 2);
  if (path_start != std::string::npos && path_start > 0) origin.resize(path_start);
  constexpr std::string_view kSecure = "wss://";
  if (!origin.starts_with(kSecure)) return {};
  return "https://" + origin.substr(kSecure.size()) + "/latest";
}

}  // namespace lomund::ui
