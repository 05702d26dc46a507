/*
 * Checks SHA-256 and 64-bit FNV-1a against fixed digests, then checks that input fed in pieces
 * hashes like input fed whole. One vector table serves both the one-shot and the streaming SHA-256
 * tests, and the FNV tests chain calls by passing one result in as the next call's starting state.
 */
#include "support/hash.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

struct Vector {
  std::string input;
  const char* sha256;
};

const Vector kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
};

TEST(Sha256, KnownVectors) {
  for (const Vector& v : kSha256Vectors) EXPECT_EQ(sha256_hex(v.input), v.sha256) << v.input.size();
}

TEST(Sha256, StreamingMatchesOneShotForAnyChunking) {
  for (const Vector& v : kSha256Vectors) {
    for (size_t chunk : {1, 3, 63, 64, 65, 4096}) {
      // A million one-byte updates would be slow. The other sizes fall below, on and just past
      // SHA-256's 64-byte block, where buffering of a partial block matters.
      if (chunk == 1 && v.input.size() > 1000) continue;
      Sha256 h;
      for (size_t i = 0; i < v.input.size(); i += chunk) h.update(std::string_view(v.input).substr(i, chunk));
      EXPECT_EQ(h.finish_hex(), v.sha256) << "size " << v.input.size() << " chunk " << chunk;
    }
  }
}

TEST(Sha256, FinishStartsOverAndMovesKeepState) {
  Sha256 h;
  h.update("ab");
  Sha256 moved = std::move(h);
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
  // The finish above reset the state, so finishing again with nothing fed gives the digest of
  // empty input.
  EXPECT_EQ(moved.finish_hex(), sha256_hex(""));
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
}

TEST(Fnv1a64, KnownVectors) {
  struct Case {
    const char* input;
    uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(fnv1a64(c.input), c.hash) << c.input;
  // The explicit length makes the NUL count as one input byte; as a plain C string this would be
  // empty.
  EXPECT_EQ(fnv1a64(std::string_view("\0", 1)), 0xaf63bd4c8601b7dfULL);
}

TEST(Fnv1a64, ContinuesFromAState) {
  EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
  EXPECT_EQ(fnv1a64("", 12345), 12345u);
}

TEST(Fnv1a64, FeedsU64LittleEndian) {
  uint64_t state = fnv1a64("prefix");
  EXPECT_EQ(fnv1a64_u64_le(state, 0x0807060504030201ULL), fnv1a64("\x01\x02\x03\x04\x05\x06\x07\x08", state));
  EXPECT_EQ(fnv1a64_u64_le(kFnvOffsetBasis, 0), fnv1a64(std::string(8, '\0')));
}

}  // namespace
}  // namespace quillmar
