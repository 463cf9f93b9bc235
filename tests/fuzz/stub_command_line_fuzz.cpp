// The stub's analysis of its command line on any arguments: the line built
// for the log stays within its buffer and holds every argument that fits,
// and the link, share-prefix and JSON-switch findings agree with plain
// readings of what they promise.
//
// Input: the arguments, separated by zero bytes; the last argument doubles
// as the share prefix, and the first byte picks the log line's capacity.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "files.h"
#include "fuzz_check.h"
#include "link.h"

namespace {

// Converts through the stub's own Utf8ToUtf16 into a buffer of one unit per byte plus a
// terminator. That is room enough, since UTF-8 never needs more UTF-16 units than bytes. The
// string is then read up to the first zero unit.
std::u16string ToUnits(std::string_view bytes) {
  std::vector<Unit> units(bytes.size() + 1);
  Utf8ToUtf16(bytes.data(), bytes.size(), units.data(), units.size());
  return std::u16string(units.data());
}

// An empty argument or one holding a space or tab is expected in double quotes. For example, "a b"
// becomes "\"a b\"" and an empty argument becomes "\"\"".
bool Quoted(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
}

// The log line as BuildCommandLine promises it, before any cut.
std::u16string ExpectedLine(const std::vector<std::string>& arguments) {
  std::u16string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += u' ';
    const bool quoted = Quoted(arguments[i]);
    if (quoted) line += u'"';
    line += ToUnits(arguments[i]);
    if (quoted) line += u'"';
  }
  return line;
}

// The buffer is prefilled with '#' plus one guard unit past the capacity. A surviving guard shows
// BuildCommandLine never wrote beyond capacity, and the zero-ended line must leave room for its
// terminator.
void CheckLogLine(int argc, char** argv, const std::vector<std::string>& arguments, std::size_t capacity) {
  std::vector<Unit> out(capacity + 1, u'#');
  BuildCommandLine(argc, argv, out.data(), capacity);
  LOMUND_FUZZ_CHECK(out[capacity] == u'#');
  const std::u16string line(out.data(), std::char_traits<char16_t>::length(out.data()));
  LOMUND_FUZZ_CHECK(line.size() < capacity);
  const std::u16string whole = ExpectedLine(arguments);
  // Exact text is demanded only when the full line fits with its terminator. For example, at
  // capacity 5 the line "ab cd" (5 units) is not compared, and only the bounds above apply.
  if (whole.find(u'\0') == std::u16string::npos && whole.size() < capacity) {
    LOMUND_FUZZ_CHECK(line == whole);
  }
}

// The expected link is the last argument from start on that holds "://". It is compared by
// pointer, so FindUrlArgument must hand back the argv entry itself.
void CheckFindings(int argc, char** argv, const std::vector<std::string>& arguments, int start) {
  const char* link = FindUrlArgument(argc, argv, start);
  const char* expected = nullptr;
  for (int i = start; i < argc; ++i) {
    if (arguments[i].find("://") != std::string::npos) expected = argv[i];
  }
  LOMUND_FUZZ_CHECK(link == expected);

  // Only these four exact spellings, anywhere from start on, count as asking for JSON.
  bool json = false;
  for (int i = start; i < argc; ++i) {
    json = json || arguments[i] == "-j" || arguments[i] == "--dump-json" || arguments[i] == "--dump-single-json" ||
           arguments[i] == "-J";
  }
  LOMUND_FUZZ_CHECK(WantsJson(argc, argv, start) == json);

  if (link == nullptr) return;
  const std::u16string units = ToUnits(link);
  const std::u16string prefix = ToUnits(arguments.back());
  const auto scheme_end = units.find(u"://");
  const bool matches =
      !prefix.empty() && scheme_end != std::u16string::npos && units.compare(scheme_end + 3, prefix.size(), prefix) == 0;
  LOMUND_FUZZ_CHECK(MatchesSharePrefix(units.c_str(), prefix.c_str()) == matches);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Capacity runs from 1 to 1021 units. At 1 only the terminator fits, so the line must come out
  // empty.
  const std::size_t capacity = 1 + data[0] * 4;
  std::vector<std::string> arguments;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // At most 64 arguments are taken. A trailing zero byte adds a final empty argument, and there is
  // always at least one, so arguments[0] and arguments.back() exist below.
  while (arguments.size() < 64) {
    const auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // argv points into the strings held by arguments and ends in a null like main's argv, so
  // arguments must not change from here on.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());

  const bool program_name = CommandLineHasProgramName(argc, argv.data());
  LOMUND_FUZZ_CHECK(!program_name || (!arguments[0].empty() && arguments[0][0] != '-'));
  CheckLogLine(argc, argv.data(), arguments, capacity);
  // When a program name was found, link and switch searches skip it by starting at index 1.
  CheckFindings(argc, argv.data(), arguments, program_name ? 1 : 0);

  const std::u16string path = ToUnits(arguments[0]);
  const std::u16string name = ToUnits(arguments.back());
  // The name must match the path's tail, ignoring ASCII case, and start the path or follow '\\' or
  // '/'. For example, "C:\\x\\Stub.exe" ends with "stub.exe", but "C:\\x\\mystub.exe" does not.
  const bool ends = path.size() >= name.size() && [&] {
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (AsciiLower(path[path.size() - name.size() + i]) != AsciiLower(name[i])) return false;
    }
    const std::size_t tail = path.size() - name.size();
    return tail == 0 || path[tail - 1] == u'\\' || path[tail - 1] == u'/';
  }();
  LOMUND_FUZZ_CHECK(EndsWithFileName(path.c_str(), name.c_str()) == ends);
  return 0;
}
