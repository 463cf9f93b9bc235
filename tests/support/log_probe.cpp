// Logs one line per level (and a tolerated failure) so tests can see what the
// threshold lets through. Arguments: [--debug] [--open FILE]... [--text TEXT]
#include <cstring>
#include <string>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/utf.h"

int main(int argc, char** argv) {
  std::string text = "probe";
  bool tolerated = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--debug") == 0) {
      lomund::SetLogLevel(lomund::LogLevel::Debug);
    } else if (std::strcmp(argv[i], "--open") == 0 && i + 1 < argc) {
      if (!lomund::OpenLogFile(lomund::Utf8ToWide(argv[++i]))) return 2;
    } else if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
      text = argv[++i];
    } else if (std::strcmp(argv[i], "--tolerated") == 0) {
      tolerated = true;
    }
  }
  LOMUND_LOG_TRACE("{}", text);
  LOMUND_LOG_DEBUG("{}", text);
  LOMUND_LOG_INFO("{}", text);
  LOMUND_LOG_WARN("{}", text);
  LOMUND_LOG_ERROR("{}", text);
  if (tolerated) LOMUND_WARN_IF_FAILED(lomund::E_FAIL);
  return 0;
}
