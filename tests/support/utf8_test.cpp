#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

const char* const kValid[] = {
    "",
    "abc\x7f",
    "\xc3\xa9",          // é
    "\xe2\x82\xac",      // €
    "\xf0\x9f\x98\x80",  // 😀
    "\xed\x9f\xbf",      // U+D7FF, just below the surrogates
    "\xee\x80\x80",      // U+E000, just above them
    "\xf4\x8f\xbf\xbf",  // U+10FFFF
};

const char* const kInvalid[] = {
    "\x80",      // lone continuation
    "\xc0\xaf",  // overlong '/'
    "\xc1\xbf",
    "\xe0\x80\xaf",      // overlong
    "\xed\xa0\x80",      // surrogate U+D800
    "\xf0\x80\x80\xaf",  // overlong
    "\xf4\x90\x80\x80",  // past U+10FFFF
    "\xf5\x80\x80\x80",
    "\xff",
    "\xe2\x82",  // cut short at the end
    ("a\xc3"
     "b"),  // cut short in the middle
};

TEST(Utf8, ValidatesWellFormedSequences) {
  for (const char* text : kValid) EXPECT_TRUE(is_valid_utf8(text)) << text;
  for (const char* text : kInvalid) EXPECT_FALSE(is_valid_utf8(text)) << text;
  EXPECT_TRUE(is_valid_utf8(std::string_view("a\0b", 3)));
}

// ASCII is skipped a word at a time: a sequence is judged the same wherever
// it falls against a word's edge, and whatever ASCII follows it.
TEST(Utf8, VerdictDoesNotDependOnThePlaceInAnAsciiRun) {
  auto check = [](const char* sequence, bool valid) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9, 16}) {
        const std::string text = std::string(before, 'x') + sequence + std::string(after, 'y');
        EXPECT_EQ(is_valid_utf8(text), valid) << before << " + " << sequence << " + " << after;
      }
    }
  };
  for (const char* text : kValid) check(text, true);
  for (const char* text : kInvalid) check(text, false);
}

TEST(Utf8Prefix, NeverCutsAMultiByteCharacter) {
  // "a" (1 byte) "é" (2) "€" (3) "😀" (4): boundaries at 0, 1, 3, 6, 10.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (size_t max = 0; max < std::size(expected); ++max) {
    EXPECT_EQ(utf8_prefix(text, max).size(), expected[max]) << "max " << max;
  }
}

TEST(Utf8Prefix, TreatsStrayBytesAsSingleUnits) {
  struct Case {
    std::string text;
    size_t max;
    size_t expected;
  } cases[] = {
      {"\x80\x80\x80\x80\x80", 3, 3},  // continuations with no lead
      {"a\xe2\x82", 2, 2},             // sequence cut short by the text's end
      {"\xc0\xaf\xc0\xaf", 3, 3},      // overlong forms
      {"\xed\xa0\x80"
       "x",
       2, 2},                          // surrogate
      {"\x80\xf0\x9f\x98\x80", 3, 1},  // stray byte, then a real character
      {"\xe2\x82\xe2\x82\xac", 4, 2},  // broken sequence, then a real one
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, 4},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max).size(), c.expected) << "max " << c.max;
  }
}

TEST(BoundedUtf8, ReportsTruncation) {
  BoundedText cut = bounded_utf8("ab\xe2\x82\xac", 4);
  EXPECT_EQ(cut.text, "ab");
  EXPECT_TRUE(cut.truncated);

  BoundedText whole = bounded_utf8("ab\xe2\x82\xac", 5);
  EXPECT_EQ(whole.text, "ab\xe2\x82\xac");
  EXPECT_FALSE(whole.truncated);

  EXPECT_TRUE(bounded_utf8("\xc3\xa9", 1).truncated);
  EXPECT_EQ(bounded_utf8("\xc3\xa9", 1).text, "");
}

TEST(LossyUtf8, ReplacesEachByteOutsideAWellFormedSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // unchanged
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r + r},  // cut short at the end: one per byte
      {"\xe2\x82"
       "x",
       r + r + "x"},                                     // cut short in the middle
      {"\xc0\xaf", r + r},                               // overlong
      {"\xed\xa0\x80", r + r + r},                       // surrogate
      {"\x80\xf0\x9f\x98\x80", r + "\xf0\x9f\x98\x80"},  // stray byte, then a real character
      {"\xe2\x82\xe2\x82\xac", r + r + "\xe2\x82\xac"},  // broken sequence, then a real one
      {std::string("a\0\x80", 3), std::string("a\0", 2) + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.bytes;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(Utf8Chars, DecodeByCharacterWithOneReplacementPerStrayByte) {
  constexpr char32_t r = 0xFFFD;
  struct Case {
    std::string text;
    std::vector<char32_t> chars;
  } cases[] = {
      {"", {}},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xf4\x8f\xbf\xbf", {0x10FFFF}},
      {std::string("a\0b", 3), {U'a', 0, U'b'}},
      {"\xc0\xa0", {r, r}},                      // an overlong space is no space
      {"\xc2 ", {r, U' '}},                      // a lead byte does not take what follows
      {"\xe2\x82", {r, r}},                      // cut short at the end
      {"\xed\xa0\x80", {r, r, r}},               // surrogate
      {"\xe2\x82\xe2\x82\xac", {r, r, 0x20AC}},  // broken sequence, then a real one
      {"\x80\xc2\x85", {r, 0x85}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char32_t> chars;
    for (size_t at = 0; at < c.text.size();) chars.push_back(next_scalar(c.text, &at));
    EXPECT_EQ(chars, c.chars);
    EXPECT_EQ(utf8_length(c.text), c.chars.size());
  }
}

TEST(Utf8Chars, FirstCharsNeverCutASequenceAndTakeStrayBytesAlone) {
  struct Case {
    std::string text;
    size_t count;
    std::string expected;
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac", 0, ""},
      {"a\xc3\xa9\xe2\x82\xac", 2, "a\xc3\xa9"},
      {"a\xc3\xa9\xe2\x82\xac", 3, "a\xc3\xa9\xe2\x82\xac"},
      {"a\xc3\xa9\xe2\x82\xac", 9, "a\xc3\xa9\xe2\x82\xac"},
      {"\xe2\x82\xe2\x82\xac", 1, "\xe2"},
      {"\xe2\x82\xe2\x82\xac", 3, "\xe2\x82\xe2\x82\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_first_chars(c.text, c.count), c.expected) << c.text << " " << c.count;
}

TEST(Utf8Chars, EncodesEveryLengthAtItsBoundaries) {
  struct Case {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<uint32_t>(c.c);
    size_t at = 1;
    EXPECT_EQ(next_scalar(out, &at), c.c);
    EXPECT_EQ(at, out.size());
  }
}

}  // namespace
}  // namespace quillmar
