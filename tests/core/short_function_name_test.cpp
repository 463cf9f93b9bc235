#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "lomund/log.h"

namespace {

struct Row {
  std::string signature;
  std::string expected;
};

TEST(ShortFunctionName, MsvcSignatures) {
  const std::string anon = "`anonymous-namespace'::";
  const Row rows[] = {
      {"void __cdecl lomund::capture::" + anon + "WgcCapturer::Stop(void)", "lomund::capture::WgcCapturer::Stop"},
      {"auto __cdecl lomund::capture::" + anon +
           "WgcCapturer::Handler::operator ()<const struct A &>(const struct A &) const",
       "lomund::capture::WgcCapturer::Handler::operator()<const struct A &>"},
      {"int __cdecl f(void)", "f"},
      {"void __cdecl A::operator ()(int)", "A::operator()"},
      {"class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > __cdecl "
       "ns::Name(void)",
       "ns::Name"},
      {"void __cdecl " + anon + "Helper(void)", "Helper"},
      {"plain_text_without_blanks", "plain_text_without_blanks"},
      {"", "?"},
      {"   (int)", "?"},
  };
  for (const Row& row : rows) EXPECT_EQ(lomund::ShortFunctionName(row.signature), row.expected) << row.signature;
}

// Real g++ signatures, captured from std::source_location.
namespace ns {
namespace {

struct W {
  std::string Stop() { return std::source_location::current().function_name(); }
  template <typename T>
  std::string operator()(const T&) const { return std::source_location::current().function_name(); }
  bool operator<(const W&) const { return true; }
  std::string Less() const { return captured; }
  explicit operator bool() const { return true; }
  std::string captured;
};

std::string Helper() {
  auto lambda = [](int) { return std::string(std::source_location::current().function_name()); };
  return lambda(1);
}

std::string ShiftOperatorSignature();
std::string operator<<(const W&, int) { return std::source_location::current().function_name(); }
std::string ShiftOperatorSignature() { return W{} << 1; }

template <typename T>
struct X {
  X() : signature(std::source_location::current().function_name()) {}
  std::string signature;
};

struct Conv {
  std::string signature;
  operator int() {
    signature = std::source_location::current().function_name();
    return 0;
  }
};

struct Cmp {
  std::string signature;
  bool operator<(const Cmp&) {
    signature = std::source_location::current().function_name();
    return true;
  }
};

}  // namespace
}  // namespace ns

TEST(ShortFunctionName, GccSignatures) {
  ns::W w;
  ns::Conv conv;
  (void)static_cast<int>(conv);
  ns::Cmp a, b;
  (void)(a < b);
  const Row live[] = {
      {w.Stop(), "ns::W::Stop"},
      {w(1), "ns::W::operator()"},
      {ns::Helper(), "ns::Helper"},
      {ns::ShiftOperatorSignature(), "ns::operator<<"},
      {ns::X<int>().signature, "ns::X<T>::X"},
      {conv.signature, "ns::Conv::operator int"},
      {a.signature, "ns::Cmp::operator<"},
  };
  for (const auto& row : live) EXPECT_EQ(lomund::ShortFunctionName(row.signature), row.expected) << row.signature;
}

TEST(ShortFunctionName, GccFormsWrittenOut) {
  const Row rows[] = {
      {"auto ns::{anonymous}::W::operator()(const T&) const [with T = int]", "ns::W::operator()"},
      {"bool ns::{anonymous}::W::operator<(const ns::{anonymous}::W&) const", "ns::W::operator<"},
      {"std::ostream& ns::{anonymous}::operator<<(std::ostream&, const W&)", "ns::operator<<"},
      {"ns::{anonymous}::W::operator bool() const", "ns::W::operator bool"},
      {"ns::{anonymous}::Helper()::<lambda(int)>", "ns::Helper"},
      {"ns::{anonymous}::X<T>::X() [with T = int]", "ns::X<T>::X"},
      {"bool ns::W::operator<=(const W&) const", "ns::W::operator<="},
      {"ns::W* ns::P::operator->()", "ns::P::operator->"},
      {"std::map<int, std::vector<int> > ns::Make(int)", "ns::Make"},
      {"void myoperator(int)", "myoperator"},
  };
  for (const Row& row : rows) EXPECT_EQ(lomund::ShortFunctionName(row.signature), row.expected) << row.signature;
}

}  // namespace
