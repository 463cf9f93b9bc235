/*
 * These functions read what the stub was called with. BuildCommandLine joins argv into one quoted
 * line for the log. TokenNamesTheStub, EndsWithFileName and CommandLineHasProgramName decide
 * whether argv[0] is the stub's own file, and AskedAboutItself builds on that to spot --help and
 * --version. FirstToken, SkipProgramName and SplitCommandLine work on a raw UTF-16 line.
 * SplitCommandLine keeps the program name verbatim and hands every later argument to
 * SplitArgument, which applies the backslash and quote rules through a bounded ArgumentWriter.
 */
#include "command_line.h"

#include <cstring>

#include "files.h"
#include "system.h"

namespace {

bool NeedsQuotes(const char* argument) { return argument[0] == '\0' || std::strpbrk(argument, " \t") != nullptr; }

const Unit* FileNameOf(const Unit* path) {
  const Unit* name = path;
  for (const Unit* at = path; *at != 0; ++at) {
    // The name begins after the last separator of either kind, so "C:\a/b\stub.exe" gives
    // "stub.exe".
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
  // The tail must begin a path component, so "xlomund-stub" does not end in the file name
  // "lomund-stub", while "dir/lomund-stub" does.
  return tail == path || tail[-1] == u'\\' || tail[-1] == u'/';
}

bool TokenNamesTheStub(const Unit* token) {
  // An empty token or an option such as "-j" is never taken as a program name.
  if (token[0] == 0 || token[0] == u'-') return false;
  Unit own_path[kPathCapacity];
  if (!ModulePath(own_path, kPathCapacity)) return false;
  return EndsWithFileName(token, FileNameOf(own_path));
}

bool CommandLineHasProgramName(int argc, char** argv) {
  if (argc < 1) return false;
  Unit token[kPathCapacity];
  // An empty argv[0] converts to 0 units and so never names the stub.
  return Utf8ToUtf16(argv[0], std::strlen(argv[0]), token, kPathCapacity) > 0 && TokenNamesTheStub(token);
}

OwnQuestion AskedAboutItself(int argc, char** argv) {
  if (argc != 2 || !CommandLineHasProgramName(argc, argv)) return OwnQuestion::None;
  Unit own_path[kPathCapacity];
  if (!ModulePath(own_path, kPathCapacity)) return OwnQuestion::None;
  const Unit* own_name = FileNameOf(own_path);
  // Installed under the resolver's name, the stub never answers --help itself, and the call goes
  // on like any other.
  if (!EndsWithFileName(own_name, u"lomund-stub") && !EndsWithFileName(own_name, u"lomund-stub.exe")) {
    return OwnQuestion::None;
  }
  if (std::strcmp(argv[1], "--help") == 0) return OwnQuestion::Help;
  if (std::strcmp(argv[1], "--version") == 0) return OwnQuestion::Version;
  return OwnQuestion::None;
}

void FirstToken(const Unit* command_line, Unit* out, std::size_t capacity) {
  if (capacity == 0) return;
  const Unit* at = command_line;
  const bool quoted = *at == u'"';
  if (quoted) ++at;
  std::size_t length = 0;
  // Units past capacity - 1 are skipped, but the scan still runs to the token's end.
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
    // A quote that is never closed makes the rest of the line the program name.
    if (*at == u'"') ++at;
  } else {
    while (*at != 0 && *at != u' ' && *at != u'\t') ++at;
  }
  while (*at == u' ' || *at == u'\t') ++at;
  return at;
}

namespace {

bool IsBlank(Unit unit) { return unit == u' ' || unit == u'\t'; }

// Writes units into a bounded buffer of NUL-terminated arguments.
struct ArgumentWriter {
  Unit* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool Put(Unit unit) {
    // Put refuses while only one slot is left, so the NUL the caller writes after each argument
    // always fits.
    if (length + 1 >= capacity) return false;
    out[length++] = unit;
    return true;
  }
};

// One argument after the program name, starting at *at; advances past it.
void SplitArgument(const Unit** at, ArgumentWriter* writer) {
  const Unit* s = *at;
  std::size_t backslashes = 0;  // in a row just before *s
  std::size_t kept = 0;         // of those, the ones that fitted into out
  // The count of quotes seen: 1 means inside quoting, 2 means quoting just closed; the run loop
  // below may raise it to 3.
  int quotes = 0;
  while (*s != 0 && !(IsBlank(*s) && quotes == 0)) {
    if (*s == u'\\') {
      if (writer->Put(*s)) ++kept;
      ++s;
      ++backslashes;
      continue;
    }
    if (*s == u'"') {
      // Half the backslashes stay; an odd one makes the quote literal.
      const std::size_t dropped = backslashes / 2 + (backslashes % 2);
      // Only backslashes that were actually written can be taken back, since some may have been
      // refused at capacity.
      writer->length -= dropped < kept ? dropped : kept;
      if (backslashes % 2 == 1) {
        writer->Put(u'"');
      } else {
        ++quotes;
      }
      ++s;
      backslashes = kept = 0;
      for (; *s == u'"'; ++s) {
        // Inside quoting, a run of quotes emits one literal quote each time the count reaches 3,
        // then starts over from 0.
        if (++quotes == 3) {
          writer->Put(u'"');
          quotes = 0;
        }
      }
      // A count of 2 left after the run means quoting closed, so the argument is outside quoting
      // again.
      if (quotes == 2) quotes = 0;
      continue;
    }
    writer->Put(*s++);
    backslashes = kept = 0;
  }
  *at = s;
}

}  // namespace

std::size_t SplitCommandLine(const Unit* command_line, Unit* out, std::size_t capacity, const Unit** arguments,
                             std::size_t max_arguments) {
  // An empty line yields no arguments at all, not an empty program name.
  if (capacity == 0 || max_arguments == 0 || command_line[0] == 0) return 0;
  ArgumentWriter writer{out, capacity};
  std::size_t count = 0;
  const Unit* s = command_line;
  // The program name: no escapes, only the quotes around it.
  arguments[count++] = out;
  if (*s == u'"') {
    for (++s; *s != 0 && *s != u'"'; ++s) writer.Put(*s);
    if (*s == u'"') ++s;
  } else {
    for (; *s != 0 && !IsBlank(*s); ++s) writer.Put(*s);
  }
  // This NUL always fits, because Put kept one unit free.
  out[writer.length++] = 0;
  while (IsBlank(*s)) ++s;
  // Splitting stops once out is full, even with text left on the line.
  while (*s != 0 && count < max_arguments && writer.length < capacity) {
    arguments[count++] = out + writer.length;
    SplitArgument(&s, &writer);
    out[writer.length++] = 0;
    while (IsBlank(*s)) ++s;
  }
  return count;
}
