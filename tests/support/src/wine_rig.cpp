/*
 * Runs Windows programs under Wine for tests of the stub. WineTools places the stub as Live() and
 * a fake original as Preserved(), and builds quoted Windows command lines for either. Call gives a
 * Windows caller program a request file, a result path and a run count, then reads back the .code,
 * .out, .err and .times files found at that result path.
 */
#include "lomund/test/wine_rig.h"

#include <cstdlib>
#include <sstream>

#include "lomund/test/process.h"

namespace lomund::test {
namespace {

namespace fs = std::filesystem;

constexpr char kRecord[] = "original-run.txt";

}  // namespace

bool HaveWinePrefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  return prefix != nullptr && fs::is_directory(prefix);
}

std::string WindowsPath(const fs::path& path) {
  // Wine's Z: drive maps the Unix root, so /tmp/a/b.exe becomes Z:\tmp\a\b.exe. Relative paths are
  // made absolute first.
  std::string windows = "Z:" + fs::absolute(path).string();
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

WineTools::WineTools() : tools_(LOMUND_WINDOWS_STUB) {
  fs::copy_file(LOMUND_WINE_FAKE_ORIGINAL, tools_.Preserved());
}

void WineTools::WriteConfig(const std::vector<std::string>& lines) const { tools_.WriteConfig(lines); }

std::string WineTools::StubCommandLine(const std::string& tail) const {
  return "\"" + WindowsPath(tools_.Live()) + "\" " + tail;
}

std::string WineTools::OriginalCommandLine(const std::string& tail) const {
  return "\"" + WindowsPath(tools_.Preserved()) + "\" " + tail;
}

CallerResult WineTools::Call(const std::string& command_line, int runs) const {
  // Removed first so that OriginalCommandLineSeen reflects only this call.
  fs::remove(dir() / kRecord);
  const fs::path request = dir() / "caller-command-line.txt";
  const fs::path result = dir() / "caller-result";
  WriteFile(request, command_line);
  // Wine may leave processes of its own behind, so it gets no pipe that
  // would stay open after the caller ends: its output goes to a file.
  const fs::path output = dir() / "wine-output.txt";
  ProcessOptions options;
  options.timeout = std::chrono::minutes(10);
  options.env["LOMUND_WINE_OUTPUT"] = output.string();
  // The output path comes through the environment, so the script needs no quoting. $0 is wine and
  // the rest are its arguments, and standard input comes from /dev/null.
  const ProcessResult wine = RunProcess({"/bin/sh", "-c", R"(exec "$0" "$@" </dev/null >"$LOMUND_WINE_OUTPUT" 2>&1)",
                                         "wine", LOMUND_WINE_CALLER, WindowsPath(request), WindowsPath(result),
                                         std::to_string(runs)},
                                        options);
  CallerResult called;
  if (wine.exit_code != 0) {
    // exit_code is text. After a failed Wine run it carries the failure and Wine's output, and the
    // other fields stay empty.
    called.exit_code = "caller failed: " + ReadFile(output);
    return called;
  }
  called.exit_code = ReadFile(result.string() + ".code");
  called.out = ReadFile(result.string() + ".out");
  called.err = ReadFile(result.string() + ".err");
  std::istringstream times(ReadFile(result.string() + ".times"));
  // Reads whitespace-separated microsecond values up to the first one that does not parse.
  for (long us = 0; times >> us;) called.first_line_us.push_back(us);
  return called;
}

std::optional<std::string> WineTools::OriginalCommandLineSeen() const {
  if (!fs::exists(dir() / kRecord)) return std::nullopt;
  return ReadFile(dir() / kRecord);
}

std::string WineTools::LogText() const { return tools_.LogText(); }

std::vector<std::string> WineTools::LogLines() const { return tools_.LogLines(); }

}  // namespace lomund::test
