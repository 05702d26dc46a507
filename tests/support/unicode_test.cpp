/*
 * Checks white-space tests, trimming, splitting and lower-casing on UTF-8 text. White space is
 * first tried by code point and then through encoded strings, where the functions have to find
 * character boundaries from either end. Many rows hold broken sequences, which count as ordinary
 * text and must come out byte for byte as they went in.
 */
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.h"

namespace quillmar {
namespace {

// Lets the tables list code points while the string functions get bytes.
std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

TEST(UnicodeWhiteSpace, ExactlyTheWhiteSpaceCharactersAreBlank) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours of the ranges, and characters often taken for spaces.
  const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                                0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10085};
  for (char32_t c : white) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    // The character is doubled so that is_blank has to step over a whole sequence, such as C2 85
    // for U+0085, to reach the next one.
    EXPECT_TRUE(is_blank(utf8(c) + utf8(c))) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : not_white) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    // The spaces around it mean that the first and last characters alone cannot decide. U+10085
    // has the low 16 bits of U+0085, so cutting code points to 16 bits would fail here.
    EXPECT_FALSE(is_blank(" " + utf8(c) + " ")) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeWhiteSpace, BlankMeansUnicodeWhiteSpaceOnly) {
  // The ends hold U+2003, a space, a tab and U+0085; the space between the letters stays.
  EXPECT_EQ(trim_white_space("\xE2\x80\x83 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_white_space_end(" a\xE3\x80\x80"), " a");
  EXPECT_TRUE(is_blank("\xC2\xA0\xE1\x9A\x80\xE2\x80\xA8"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // U+200B ZERO WIDTH SPACE is not White_Space
  EXPECT_FALSE(is_blank("\xC2"));          // a broken sequence is text
  EXPECT_TRUE(is_blank(""));
}

TEST(UnicodeWhiteSpace, TrimmingStopsAtTheFirstOtherCharacterAndKeepsStrayBytes) {
  struct Case {
    const char* name;
    std::string text, both, start, end;
  };
  const std::vector<Case> cases = {
      {"nothing to trim", "a b", "a b", "a b", "a b"},
      {"mixed spaces",
       "\t\xE3\x80\x80 a\xC2\xA0"
       "b \xE2\x80\xA9\n",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b \xE2\x80\xA9\n",
       "\t\xE3\x80\x80 a\xC2\xA0"
       "b"},
      {"only white space", " \xC2\x85\r\n", "", "", ""},
      {"a lead byte before a space", "\xC2 ", "\xC2", "\xC2 ", "\xC2"},
      {"an overlong space", "\xC0\xA0 x \xC0\xA0", "\xC0\xA0 x \xC0\xA0", "\xC0\xA0 x \xC0\xA0", "\xC0\xA0 x \xC0\xA0"},
      {"a lone continuation byte", " \x85 ", "\x85", "\x85 ", " \x85"},
      {"U+0085 after a cut sequence", "\xE2\x80\xC2\x85", "\xE2\x80", "\xE2\x80\xC2\x85", "\xE2\x80"},
      {"a cut sequence of a space", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},
      {"a character after the last space", " \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       " \xF0\x9F\x98\x80"},
      {"a NUL is not white space", std::string(" \0 ", 3), std::string("\0", 1), std::string("\0 ", 2),
       std::string(" \0", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.both) << c.name;
    EXPECT_EQ(trim_white_space_start(c.text), c.start) << c.name;
    // Trimming from the end must recognise whole sequences backwards. In E2 80 C2 85 the last two
    // bytes are U+0085 and go, while the cut sequence before them stays; a lone 85 without its C2
    // is not white space.
    EXPECT_EQ(trim_white_space_end(c.text), c.end) << c.name;
    // A text is blank exactly when trimming both ends leaves nothing.
    EXPECT_EQ(is_blank(c.text), c.both.empty()) << c.name;
  }
}

TEST(UnicodeWhiteSpace, SplittingGivesTheWordsBetweenRuns) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\xE3\x80\x80 ", {}},
      {"word", {"word"}},
      {"  a b\xE2\x80\x83\xE2\x80\x83"
       "c  ",
       {"a", "b", "c"}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
      {"a\xC2 b", {"a\xC2", "b"}},
      {"\xC0\xA0x y", {"\xC0\xA0x", "y"}},
  };
  // A run of white space counts as one separator and the ends give no empty words, unlike split.
  // C0 A0 is an overlong form of the space and stays part of its word.
  for (const Case& c : cases) EXPECT_EQ(split_white_space(c.text), c.words) << c.text;
}

TEST(UnicodeLowercase, FullMappingWithTheFinalSigmaRule) {
  // The result can be longer than the text: U+0130 takes two bytes and becomes 'i' with U+0307,
  // three bytes.
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"ASCII", "Plan FOR Q3", "plan for q3"},
      {"accents", "\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"dotted capital I becomes two characters", "\u0130stanbul", "i\u0307stanbul"},
      {"sigma ending a word", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"sigma inside a word", "\u03a3\u039f\u03a3\u039f", "\u03c3\u03bf\u03c3\u03bf"},
      {"sigma before a space", "\u039f\u03a3 \u039f", "\u03bf\u03c2 \u03bf"},
      {"sigma alone", "\u03a3", "\u03c3"},
      {"sigma after a space", "a \u03a3", "a \u03c3"},
      {"sigma before a mark and a full stop", "\u039f\u03a3\u0301.", "\u03bf\u03c2\u0301."},
      {"sigma after an apostrophe", "\u039f'\u03a3", "\u03bf'\u03c2"},
      {"sigma before an apostrophe and a letter", "\u039f\u03a3'\u039f", "\u03bf\u03c3'\u03bf"},
      {"small final sigma stays", "\u03bf\u03c2", "\u03bf\u03c2"},
      {"bytes outside sequences are kept",
       "A\xFF\xC3"
       "B",
       "a\xFF\xC3"
       "b"},
  };
  // Capital sigma becomes the final form U+03C2 only when a letter stands before it and none
  // follows. Marks and apostrophes are looked through: with an apostrophe and then a letter behind
  // it, it becomes U+03C3.
  for (const Case& c : cases) EXPECT_EQ(full_lowercase(c.text), c.lower) << c.name;
  // A single code point has no neighbours to look at, and the result is a string because it may
  // hold several.
  EXPECT_EQ(full_lowercase(U'\u0130'), U"i\u0307");
  EXPECT_EQ(full_lowercase(U'Z'), U"z");
}

}  // namespace
}  // namespace quillmar
