// The stub's configuration file with any content: every setting stays within
// its buffer, ends without trailing blanks and holds no line break; a file
// the stub cannot use leaves the defaults.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "fuzz_check.h"

namespace {

std::string folder_path;
std::u16string folder;
std::string file_path;

void RemoveFolder() {
  ::unlink(file_path.c_str());
  ::rmdir(folder_path.c_str());
}

template <std::size_t N>
void CheckField(const Unit (&field)[N]) {
  const std::size_t length = std::char_traits<char16_t>::length(field);
  LOMUND_FUZZ_CHECK(length < N);
  if (length > 0) {
    const Unit last = field[length - 1];
    LOMUND_FUZZ_CHECK(last != u' ' && last != u'\t' && last != u'\r' && last != u'\n');
  }
  for (std::size_t i = 0; i < length; ++i) LOMUND_FUZZ_CHECK(field[i] != u'\n');
}

bool SameConfig(const StubConfig& a, const StubConfig& b) {
  return SameText(a.match, b.match) && SameText(a.target, b.target) && SameText(a.original, b.original) &&
         SameText(a.pipe, b.pipe) && a.log == b.log;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where possible: rewriting a file on ext4 waits for the disk.
  char in_memory[] = "/dev/shm/lomund-fuzz-stub.XXXXXX";
  char on_disk[] = "/tmp/lomund-fuzz-stub.XXXXXX";
  const char* made = ::mkdtemp(in_memory);
  if (made == nullptr) made = ::mkdtemp(on_disk);
  LOMUND_FUZZ_CHECK(made != nullptr);
  folder_path = made;
  const std::string path = folder_path + "/";
  folder.assign(path.begin(), path.end());
  file_path = path + "lomund-stub.cfg";
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  LOMUND_FUZZ_CHECK(fd >= 0);
  LOMUND_FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  StubConfig defaults;
  DefaultStubConfig(&defaults);
  StubConfig config;
  DefaultStubConfig(&config);
  const bool loaded = LoadStubConfig(folder.c_str(), &config);
  if (!loaded) LOMUND_FUZZ_CHECK(SameConfig(config, defaults));
  if (size == 0) LOMUND_FUZZ_CHECK(!loaded);
  CheckField(config.match);
  CheckField(config.target);
  CheckField(config.original);
  CheckField(config.pipe);
  return 0;
}
