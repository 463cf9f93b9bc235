/*
 * DefaultStubConfig must run first, because loading only overwrites the fields a line names.
 * LoadStubConfig reads up to 8191 bytes of lomund-stub.cfg from the given directory and hands them
 * to ParseStubConfig. ParseStubConfig skips a UTF-8 byte order mark, converts the bytes to UTF-16
 * and cuts them at line feeds. ApplyLine then applies each key=value line: unknown keys and lines
 * without "=" are ignored, and a later line for the same key wins.
 */
#include "config.h"

#include "files.h"
#include "system.h"

namespace {

constexpr std::size_t kFileBytes = 8191;
constexpr std::size_t kLineCapacity = 1024;

void SetField(Unit* field, std::size_t capacity, const Unit* value) { CopyTrimmed(field, capacity, value); }

// Applies one line that has already been cut and trimmed.
void ApplyLine(Unit* line, StubConfig* config) {
  // Lines are trimmed only at the end, so "#" must be the first unit to mark a comment.
  if (line[0] == 0 || line[0] == u'#') return;
  Unit* equals = line;
  while (*equals != 0 && *equals != u'=') ++equals;
  if (*equals == 0) return;
  *equals = 0;
  const Unit* key = line;
  const Unit* value = equals + 1;
  if (SameText(key, u"match")) {
    SetField(config->match, sizeof config->match / sizeof(Unit), value);
  } else if (SameText(key, u"target")) {
    SetField(config->target, sizeof config->target / sizeof(Unit), value);
  } else if (SameText(key, u"original")) {
    SetField(config->original, sizeof config->original / sizeof(Unit), value);
  } else if (SameText(key, u"pipe")) {
    SetField(config->pipe, sizeof config->pipe / sizeof(Unit), value);
  } else if (SameText(key, u"log")) {
    // Only a value starting with "1", "t" or "y" turns logging on, as in "true" or "yes"; "True"
    // or "0" leaves it off.
    config->log = value[0] == u'1' || value[0] == u't' || value[0] == u'y';
  }
}

}  // namespace

void DefaultStubConfig(StubConfig* config) {
  config->match[0] = 0;
  config->target[0] = 0;
  config->original[0] = 0;
  AppendBounded(config->original, sizeof config->original / sizeof(Unit), u"yt-dlp-lomund-orig.exe");
  config->pipe[0] = 0;
  config->log = false;
}

bool LoadStubConfig(const Unit* directory, StubConfig* config) {
  Unit path[kPathCapacity];
  if (!PathInDirectory(directory, u"lomund-stub.cfg", path)) return false;
  char bytes[kFileBytes];
  const long count = ReadFileStart(path, bytes, sizeof bytes);
  return count > 0 && ParseStubConfig(bytes, static_cast<std::size_t>(count), config);
}

bool ParseStubConfig(const char* bytes, std::size_t count, StubConfig* config) {
  if (count > kFileBytes) count = kFileBytes;
  std::size_t skip = 0;
  // The three bytes EF BB BF are a UTF-8 byte order mark and are not part of the first key.
  if (count > 2 && static_cast<unsigned char>(bytes[0]) == 0xEF && static_cast<unsigned char>(bytes[1]) == 0xBB &&
      static_cast<unsigned char>(bytes[2]) == 0xBF) {
    skip = 3;
  }
  Unit text[kFileBytes + 1];
  // UTF-8 never gives more UTF-16 units than bytes, so 8191 bytes plus the NUL fit in text.
  if (Utf8ToUtf16(bytes + skip, count - skip, text, sizeof text / sizeof(Unit)) == 0) return false;
  Unit line[kLineCapacity];
  std::size_t length = 0;
  for (const Unit* at = text;; ++at) {
    if (*at == u'\n' || *at == 0) {
      line[length] = 0;
      TrimTrailing(line);
      ApplyLine(line, config);
      length = 0;
      if (*at == 0) break;
    } else if (length + 1 < kLineCapacity) {
      line[length++] = *at;
    }
  }
  return true;
}
