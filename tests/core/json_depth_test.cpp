/*
 * Checks JsonNestsDeeperThan, which tells whether arrays and objects nest past a limit, across
 * strings that hold brackets or escaped quotes, siblings side by side, stray closers, empty text
 * and 100,000 levels.
 */
#include <gtest/gtest.h>

#include <string>

#include "lomund/json_depth.h"

namespace {

// Opens as many levels as asked, then closes them all: Nested(3) is [[[]]].
std::string Nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"{}", 1, false},
      {"{\"a\":{}}", 1, true},
      {Nested(3), 3, false},
      {Nested(4), 3, true},
      {"[{\"a\":[1]}]", 3, false},
      {"[{\"a\":[[1]]}]", 3, true},
      // Siblings do not add up.
      {"[[],[],[],{}]", 2, false},
      // Brackets in strings, escaped quotes in strings.
      {"{\"a\":\"[[[[{{{{\"}", 1, false},
      {"{\"a\":\"\\\"[[[[\"}", 1, false},
      {"{\"a\":\"\\\\\",\"b\":[[1]]}", 2, true},
      // Stray closers never go below zero.
      {"]]]]" + Nested(2), 2, false},
      {"", 0, false},
      {Nested(100'000, '{', '}'), 32, true},
  };
  // Only the first 40 characters are printed, so the deep case stays readable.
  for (const auto& c : cases) {
    EXPECT_EQ(lomund::JsonNestsDeeperThan(c.text, c.limit), c.deeper) << c.text.substr(0, 40) << " limit " << c.limit;
  }
}

}  // namespace
