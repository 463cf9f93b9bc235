// A stand-in for VRChat's own resolver: writes its raw command line (UTF-8)
// to "original-run.txt" beside itself, copies standard input to standard
// output, writes "fake original stderr\n" to standard error and exits with
// %LOMUND_FAKE_EXIT% (7 when unset).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  bytes.resize(bytes.empty() ? 0 : bytes.size() - 1);
  return bytes;
}

void Write(HANDLE to, const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void RecordCommandLine() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring record(path, length);
  record = record.substr(0, record.find_last_of(L"\\/") + 1) + L"original-run.txt";
  const HANDLE file = ::CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  Write(file, Utf8(::GetCommandLineW()));
  ::CloseHandle(file);
}

}  // namespace

int wmain() {
  RecordCommandLine();
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) Write(output, std::string(buffer, got));
  Write(::GetStdHandle(STD_ERROR_HANDLE), "fake original stderr\n");
  wchar_t code[16];
  const DWORD length = ::GetEnvironmentVariableW(L"LOMUND_FAKE_EXIT", code, 16);
  return length > 0 && length < 16 ? _wtoi(code) : 7;
}
