// Runs restore mode as lomund-ui's main does first, and prints its result.
#include <cstdio>

#include "restore_mode.h"

int main(int argc, char** argv) {
  std::printf("%d\n", lomund::ui::RunRestoreMode(argc, argv));
  return 0;
}
