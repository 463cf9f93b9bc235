/*
 * Locates the stub's directory and joins file names onto it, within the fixed path capacity.
 */
#include "files.h"

#include "system.h"

void ModuleDirectory(Unit* out, std::size_t capacity) {
  if (!ModulePath(out, capacity)) return;
  std::size_t cut = 0;
  for (std::size_t i = 0; out[i] != 0; ++i) {
    if (out[i] == u'/' || out[i] == u'\\') cut = i + 1;
  }
  // The cut keeps the separator, so "/opt/l/stub" gives "/opt/l/".
  out[cut] = 0;
}

bool PathInDirectory(const Unit* directory, const Unit* name, Unit* out) {
  out[0] = 0;
  std::size_t length = 0;
  return AppendWhole(out, kPathCapacity, &length, directory) && AppendWhole(out, kPathCapacity, &length, name);
}
