#include "command_line.h"

#include <cstring>

#include "files.h"
#include "system.h"

namespace {

bool NeedsQuotes(const char* argument) { return argument[0] == '\0' || std::strpbrk(argument, " \t") != nullptr; }

const Unit* FileNameOf(const Unit* path) {
  const Unit* name = path;
  for (const Unit* at = path; *at != 0; ++at) {
    if (*at == u'/' || *at == u'\\') name = at + 1;
  }
  return name;
}

}  // namespace

void BuildCommandLine(int argc, char** argv, Unit* out, std::size_t capacity) {
  out[0] = 0;
  Unit argument[kPathCapacity];
  for (int i = 0; i < argc; ++i) {
    const bool quoted = NeedsQuotes(argv[i]);
    if (i > 0) AppendBounded(out, capacity, u" ");
    if (quoted) AppendBounded(out, capacity, u"\"");
    Utf8ToUtf16(argv[i], std::strlen(argv[i]), argument, kPathCapacity);
    AppendBounded(out, capacity, argument);
    if (quoted) AppendBounded(out, capacity, u"\"");
  }
}

bool EndsWithFileName(const Unit* path, const Unit* file_name) {
  const std::size_t path_length = TextLength(path);
  const std::size_t name_length = TextLength(file_name);
  if (path_length < name_length) return false;
  const Unit* tail = path + path_length - name_length;
  for (std::size_t i = 0; i < name_length; ++i) {
    if (AsciiLower(tail[i]) != AsciiLower(file_name[i])) return false;
  }
  return tail == path || tail[-1] == u'\\' || tail[-1] == u'/';
}

bool TokenNamesTheStub(const Unit* token) {
  if (token[0] == 0 || token[0] == u'-') return false;
  Unit own_path[kPathCapacity];
  if (!ModulePath(own_path, kPathCapacity)) return false;
  return EndsWithFileName(token, FileNameOf(own_path));
}

bool CommandLineHasProgramName(int argc, char** argv) {
  if (argc < 1) return false;
  Unit token[kPathCapacity];
  return Utf8ToUtf16(argv[0], std::strlen(argv[0]), token, kPathCapacity) > 0 && TokenNamesTheStub(token);
}

void FirstToken(const Unit* command_line, Unit* out, std::size_t capacity) {
  if (capacity == 0) return;
  const Unit* at = command_line;
  const bool quoted = *at == u'"';
  if (quoted) ++at;
  std::size_t length = 0;
  for (; *at != 0 && (quoted ? *at != u'"' : *at != u' ' && *at != u'\t'); ++at) {
    if (length + 1 < capacity) out[length++] = *at;
  }
  out[length] = 0;
}

const Unit* SkipProgramName(const Unit* command_line, bool has_program_name) {
  if (!has_program_name) return command_line;
  const Unit* at = command_line;
  if (*at == u'"') {
    ++at;
    while (*at != 0 && *at != u'"') ++at;
    if (*at == u'"') ++at;
  } else {
    while (*at != 0 && *at != u' ' && *at != u'\t') ++at;
  }
  while (*at == u' ' || *at == u'\t') ++at;
  return at;
}
