// Shortens a compiler's function signature to the qualified function name,
// for both MSVC's and g++'s forms:
//   "void __cdecl ns::`anonymous-namespace'::W::Stop(void)"  -> "ns::W::Stop"
//   "bool ns::{anonymous}::W::operator<(const W&) const"     -> "ns::W::operator<"
//   "ns::{anonymous}::Helper()::<lambda(int)>"               -> "ns::Helper"
//   "ns::X<T>::X() [with T = int]"                           -> "ns::X<T>::X"

#include <cctype>
#include <string>
#include <string_view>

#include "lomund/log.h"

namespace lomund {
namespace {

constexpr std::string_view kOperator = "operator";
constexpr std::string_view kOperatorPunctuation = "<>=!+-*/%^&|~,";

bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// True when the keyword "operator" starts at `pos` as a word of its own.
bool IsOperatorAt(std::string_view text, std::size_t pos) {
  if (text.substr(pos, kOperator.size()) != kOperator) return false;
  if (pos > 0 && IsIdentifierChar(text[pos - 1])) return false;
  const std::size_t after = pos + kOperator.size();
  return after >= text.size() || !IsIdentifierChar(text[after]);
}

// Skips the symbol of an operator name that starts at `pos` ("operator<<",
// "operator ()", "operator[]"); returns the position after it. A conversion
// operator ("operator bool") keeps its blank and is scanned as plain text.
std::size_t SkipOperatorSymbol(std::string_view text, std::size_t pos) {
  std::size_t i = pos + kOperator.size();
  std::size_t j = i;
  while (j < text.size() && text[j] == ' ') ++j;
  if (text.substr(j, 2) == "()" || text.substr(j, 2) == "[]") return j + 2;
  if (j < text.size() && kOperatorPunctuation.find(text[j]) != std::string_view::npos) {
    while (j < text.size() && kOperatorPunctuation.find(text[j]) != std::string_view::npos) ++j;
    return j;
  }
  return i;
}

// The name ends at the first "(" outside template brackets; what follows is
// the parameter list, qualifiers, g++'s "[with ...]" or a lambda's suffix.
std::size_t NameEnd(std::string_view text) {
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsOperatorAt(text, i)) {
      i = SkipOperatorSymbol(text, i);
      continue;
    }
    const char c = text[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      return i;
    }
    ++i;
  }
  return text.size();
}

// Position just after the last blank at template depth zero before `limit`.
std::size_t NameStart(std::string_view text, std::size_t limit) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    const char c = text[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  return start;
}

void EraseAll(std::string& text, std::string_view what) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
}

std::size_t FindOperator(std::string_view text) {
  for (std::size_t pos = text.find(kOperator); pos != std::string_view::npos;
       pos = text.find(kOperator, pos + 1)) {
    if (IsOperatorAt(text, pos)) return pos;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ShortFunctionName(std::string_view signature) {
  if (signature.empty()) return "?";

  std::string_view name = signature.substr(0, NameEnd(signature));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);

  const std::size_t op = FindOperator(name);
  name.remove_prefix(NameStart(name, op == std::string_view::npos ? name.size() : op));

  std::string result(name);
  if (const std::size_t pos = result.find("operator ("); pos != std::string::npos) {
    result.erase(pos + kOperator.size(), 1);
  }
  EraseAll(result, "`anonymous-namespace'::");
  EraseAll(result, "{anonymous}::");
  return result.empty() ? "?" : result;
}

}  // namespace lomund
