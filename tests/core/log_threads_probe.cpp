// Eight threads log 2000 lines each to stderr and the file given.
#include <string>
#include <thread>
#include <vector>

#include "lomund/log.h"
#include "lomund/utf.h"

int main(int argc, char** argv) {
  if (argc < 2 || !lomund::OpenLogFile(lomund::Utf8ToWide(argv[1]))) return 2;
  const std::string padding(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < 2000; ++i) LOMUND_LOG_INFO("thread {} line {} {}", t, i, padding);
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}
