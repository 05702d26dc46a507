/*
 * Checks the random generators and the Base64 codec. The generators are tested for length,
 * alphabet and two calls giving different results; the codec is tested against fixed pairs, by
 * round trips, and with text that the strict decoder must refuse.
 */
#include "support/random.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(Random, HexIsLowerCaseAndTwoCharsPerByte) {
  EXPECT_EQ(random_hex(0), "");
  std::string h = random_hex(16);
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  // Two 128-bit draws practically never match, so equality means a stuck generator.
  EXPECT_NE(random_hex(16), h);
}

TEST(Random, BytesHaveTheRequestedLength) {
  EXPECT_EQ(random_bytes(0), "");
  std::string b = random_bytes(33);
  EXPECT_EQ(b.size(), 33u);
  EXPECT_NE(random_bytes(33), b);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  // The last row reaches the characters that differ in the URL-safe alphabet: FB FF splits into
  // 62, 63 and 60, which are '+', '/' and '8'.
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  // The sizes cover each remainder modulo 3: 255 needs no padding, 256 leaves one byte and needs
  // "==".
  for (size_t n : {0, 1, 2, 3, 255, 256}) {
    std::string bytes = all.substr(0, n);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << n;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, DecodeRefusesNonCanonicalText) {
  const char* cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zm9v====",  // padding where none belongs
      "Z",
      "Z===",
      "Zh==",  // unused bits not zero
      "Zm9=",
      "Zg==Zg==",  // padding in the middle
      "=Zg=",
      "====",
      "Zm9v\n",
      " Zm9v",
      "Zm9v YmFy",
      "Zm-_",  // URL-safe alphabet
      "Zm9v\xc3\xa9",
  };
  for (const char* text : cases) EXPECT_FALSE(base64_decode(text).ok()) << text;
}

TEST(Base64, DecodeErrorsSayWhatIsWrong) {
  // Offsets count from 0. This text also has a bad length, but the character error is the one
  // reported.
  EXPECT_EQ(base64_decode("Zm9v\n").error(), "invalid Base64 character at offset 4");
  EXPECT_EQ(base64_decode("Zm9vY").error(), "Base64 text length is not a multiple of 4");
  // 'h' is 33, binary 100001, and its low four bits belong to no byte.
  EXPECT_EQ(base64_decode("Zh==").error(), "invalid Base64 padding or non-zero unused bits");
}

}  // namespace
}  // namespace quillmar
