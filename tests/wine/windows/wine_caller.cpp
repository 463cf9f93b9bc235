// Starts a program the way a video player starts its resolver: standard
// input, output and error through pipes, reads everything it prints and waits
// for its exit code.
//   wine_caller.exe <command-line file> <result prefix> [runs]
// The file holds the whole command line in UTF-8. Writes <prefix>.out and
// <prefix>.err (what the last run printed), <prefix>.code (its exit code, or
// "not started <error>") and <prefix>.times (per run, microseconds from
// CreateProcessW to the first line feed on standard output).
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr char kInput[] = "caller's standard input\n";

std::string ReadAll(HANDLE from) {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

std::wstring Wide(const std::string& utf8) {
  std::wstring text(utf8.size() + 1, L'\0');
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                                           static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string ReadFileBytes(const wchar_t* path) {
  const HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes = ReadAll(file);
  ::CloseHandle(file);
  return bytes;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
}

// One pipe whose `child` end is inherited and whose `parent` end is not.
struct Pipe {
  HANDLE parent = nullptr;
  HANDLE child = nullptr;
};

Pipe MakePipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ::CreatePipe(&read, &write, &inherit, 0);
  Pipe pipe{child_reads ? write : read, child_reads ? read : write};
  ::SetHandleInformation(pipe.parent, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

struct Run {
  bool started = false;
  DWORD error = 0;
  DWORD exit_code = 0;
  std::string out;
  std::string err;
  long long first_line_us = -1;
};

Run RunOnce(const std::wstring& command_line) {
  Run run;
  const Pipe input = MakePipe(true);
  const Pipe output = MakePipe(false);
  const Pipe error = MakePipe(false);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.child;
  startup.hStdOutput = output.child;
  startup.hStdError = error.child;
  PROCESS_INFORMATION process{};
  std::wstring writable = command_line;
  LARGE_INTEGER frequency{}, begin{}, now{};
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&begin);
  run.started = ::CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process);
  run.error = ::GetLastError();
  ::CloseHandle(input.child);
  ::CloseHandle(output.child);
  ::CloseHandle(error.child);
  if (run.started) {
    DWORD written = 0;
    ::WriteFile(input.parent, kInput, sizeof kInput - 1, &written, nullptr);
    ::CloseHandle(input.parent);
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(output.parent, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      run.out.append(buffer, got);
      if (run.first_line_us < 0 && run.out.find('\n') != std::string::npos) {
        ::QueryPerformanceCounter(&now);
        run.first_line_us = (now.QuadPart - begin.QuadPart) * 1000000 / frequency.QuadPart;
      }
    }
    run.err = ReadAll(error.parent);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &run.exit_code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  } else {
    ::CloseHandle(input.parent);
  }
  ::CloseHandle(output.parent);
  ::CloseHandle(error.parent);
  return run;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring command_line = Wide(ReadFileBytes(argv[1]));
  const std::wstring prefix = argv[2];
  const int runs = argc > 3 ? _wtoi(argv[3]) : 1;
  std::string times;
  Run run;
  for (int i = 0; i < runs; ++i) {
    run = RunOnce(command_line);
    times += std::to_string(run.first_line_us) + "\n";
  }
  WriteFileBytes(prefix + L".out", run.out);
  WriteFileBytes(prefix + L".err", run.err);
  WriteFileBytes(prefix + L".code", run.started ? std::to_string(run.exit_code) : "not started " + std::to_string(run.error));
  WriteFileBytes(prefix + L".times", times);
  return 0;
}
