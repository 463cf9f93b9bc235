// Files of the Windows stub, through the wide-character file calls.
#include <windows.h>

#include "system.h"

static_assert(sizeof(wchar_t) == sizeof(Unit), "Windows text is UTF-16");

namespace {

// The log keeps resolved links, so it is started afresh before it grows large.
constexpr LONGLONG kLogRestartBytes = 1024 * 1024;

const wchar_t* Wide(const Unit* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

bool ModulePath(Unit* out, std::size_t capacity) {
  out[0] = 0;
  const DWORD length = ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(out), static_cast<DWORD>(capacity));
  if (length == 0 || length >= capacity) {
    out[0] = 0;
    return false;
  }
  return true;
}

long ReadFileStart(const Unit* path, char* bytes, std::size_t capacity) {
  const HANDLE file = ::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  DWORD count = 0;
  const BOOL read = ::ReadFile(file, bytes, static_cast<DWORD>(capacity), &count, nullptr);
  ::CloseHandle(file);
  return read ? static_cast<long>(count) : -1;
}

void AppendToLog(const Unit* path, const char* bytes, std::size_t count) {
  // Append-only access with shared reading and writing: stubs running at the
  // same time each add whole lines.
  const HANDLE file = ::CreateFileW(Wide(path), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart > kLogRestartBytes) {
    const HANDLE restart = ::CreateFileW(Wide(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (restart != INVALID_HANDLE_VALUE) ::CloseHandle(restart);
  }
  DWORD written = 0;
  ::WriteFile(file, bytes, static_cast<DWORD>(count), &written, nullptr);
  ::CloseHandle(file);
}

bool FileExists(const Unit* path) { return ::GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES; }
