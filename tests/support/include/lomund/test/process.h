#pragma once
// Runs a child program for a test and collects what it wrote.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lomund::test {

struct ProcessResult {
  int exit_code = -1;   // -1 when killed by a signal or timed out
  int signal = 0;       // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Environment changes: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;               // written to standard input, then closed
  bool close_stdout = false;       // start the child with standard output closed
  std::chrono::milliseconds timeout{30'000};
  std::string working_directory;
  std::string program;  // the file to run when argv[0] is not its path
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The path of a program built into the build tree.
std::string BuildPath(const std::string& relative);

}  // namespace lomund::test
