/*
 * Checks that split keeps empty parts, so n separators give n + 1 parts: "a..b." has three dots
 * and gives four.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

TEST(Split, KeepsEveryPartIncludingEmptyOnes) {
  struct Case {
    std::string text;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"", {""}},
      {"1", {"1"}},
      {"1.2.3", {"1", "2", "3"}},
      {".", {"", ""}},
      {"a..b.", {"a", "", "b", ""}},
      {".a", {"", "a"}},
      {std::string("a\0.b", 4), {std::string_view("a\0", 2), "b"}},
  };
  // The row with a NUL carries explicit lengths, since a plain literal would end there.
  for (const Case& c : cases) EXPECT_EQ(split(c.text, '.'), c.parts) << c.text;
  EXPECT_EQ(split("a/b.c", '/'), (std::vector<std::string_view>{"a", "b.c"}));
}

}  // namespace
}  // namespace quillmar
