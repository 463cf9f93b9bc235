/*
 * Runs ffmpeg and ffprobe with a common quiet prefix and a timeout, either blocking or on a
 * std::async thread, and turns ffmpeg's framemd5 output into one checksum per decoded frame.
 */
#include "lomund/test/ffmpeg.h"

#include <sstream>
#include <stdexcept>

namespace lomund::test {
namespace {

ProcessOptions WithTimeout(std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.timeout = timeout;
  return options;
}

std::vector<std::string> Command(const char* program, const std::vector<std::string>& args) {
  // -hide_banner and -loglevel error keep the banner and informational lines out of stderr.
  std::vector<std::string> argv = {program, "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

ProcessResult RunFfmpeg(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // -nostdin goes before the caller's arguments, so ffmpeg never reads from or waits on the test's
  // standard input.
  std::vector<std::string> argv = Command("/usr/bin/ffmpeg", {"-nostdin"});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, WithTimeout(timeout));
}

std::future<ProcessResult> StartFfmpeg(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // args and timeout are captured by copy, so the caller's vector may go away before the thread
  // runs.
  return std::async(std::launch::async, [args, timeout] { return RunFfmpeg(args, timeout); });
}

ProcessResult RunFfprobe(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return RunProcess(Command("/usr/bin/ffprobe", args), WithTimeout(timeout));
}

std::vector<std::string> FrameChecksums(const std::string& framemd5) {
  std::vector<std::string> checksums;
  std::istringstream lines(framemd5);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The checksum is the last comma-separated field. A line with no comma gives rfind npos, and
    // npos + 1 wraps to 0, so the whole line is kept.
    checksums.push_back(line.substr(line.rfind(',') + 1));
    checksums.back().erase(0, checksums.back().find_first_not_of(' '));
  }
  return checksums;
}

std::vector<std::string> DecodeFrameChecksums(const std::filesystem::path& input) {
  // Only the first input's video streams are decoded, with passthrough timing so frames are
  // neither duplicated nor dropped, and the framemd5 text goes to stdout.
  const ProcessResult result =
      RunFfmpeg({"-i", input.string(), "-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg could not decode " + input.string() + ": " + result.err);
  return FrameChecksums(result.out);
}

}  // namespace lomund::test
