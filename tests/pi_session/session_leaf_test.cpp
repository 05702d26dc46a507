/*
 * Checks how the leaf of a session file is read: the last line that is not blank, reported as a
 * small JSON object, or nothing when that line is the header. The cases write their bytes into a
 * temporary folder, read them back through one helper and compare the outcome as text, whether it
 * is a leaf, no leaf or an error. They cover blank and torn endings, lines that are not JSON, the
 * growth of the window read from the end of the file up to its limit, and paths or reads that
 * fail.
 */
#include "pi_session/session_leaf.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* kHeader =
    R"({"cwd":"/tmp","id":"session-1","timestamp":"2026-01-02T03:04:05.678Z","type":"session","version":3})";
constexpr const char* kEntry =
    R"({"id":"e2","message":{"role":"assistant","stopReason":"stop"},"parentId":"e1","timestamp":"2026-01-02T03:04:06.000Z","type":"message"})";

// Builds the expected leaf. The object keeps its keys in insertion order and is compared as text,
// so this order must match the one the reader writes.
ordered_json leaf(ordered_json id, ordered_json type, ordered_json role, ordered_json stop, ordered_json time) {
  return ordered_json{{"entryId", id}, {"entryType", type}, {"role", role}, {"stopReason", stop}, {"timestamp", time}};
}

const ordered_json kNull = nullptr;

class SessionLeaf : public ::testing::Test {
 protected:
  // The default name is the same for every case, so each call replaces the file of the case
  // before; a path must be read before the next put.
  fs::path put(const std::string& bytes, const std::string& name = "session.jsonl") const {
    fs::path path = temp / name;
    write_file(path, bytes);
    return path;
  }

  // The leaf as written, "null" when there is none, or the error text.
  std::string leaf_of(const fs::path& path) const {
    Result<std::optional<ordered_json>> got = read_pi_session_leaf(path);
    if (!got) return got.error();
    return got->has_value() ? write_compact(**got) : "null";
  }

  // The framework builds a new fixture for each test, so no files carry over from one test to
  // another.
  testing::TempFolder temp;
};

struct LeafCase {
  const char* name;
  std::string bytes;
  std::optional<ordered_json> expected;  // nullopt: no leaf
};

// What counts is the last line, not the header's usual place: a header after an entry gives no
// leaf. A type that is missing or not a string reads as "unknown", while an empty string is kept;
// the other fields become null.
TEST_F(SessionLeaf, ReadsTheLastLine) {
  const std::string header = std::string(kHeader) + "\n";
  const ordered_json entry = leaf("e2", "message", "assistant", "stop", "2026-01-02T03:04:06.000Z");
  const std::vector<LeafCase> cases = {
      {"empty file", "", std::nullopt},
      {"only line feeds and blanks", "\n \n  \n\n", std::nullopt},
      {"only the header", header, std::nullopt},
      {"only the header, no final line feed", kHeader, std::nullopt},
      {"entry", header + kEntry + "\n", entry},
      // A final line without its line feed is a torn tail, not the leaf.
      {"entry without final line feed", header + kEntry, std::nullopt},
      {"entry, then a line cut off by a writer", header + kEntry + "\n" + R"({"id":"e3","type":"mess)", entry},
      {"entry, blank lines, then a cut line", header + kEntry + "\n\n \n" + R"({"id":"e3")", entry},
      {"entry then two blank lines", header + kEntry + "\n\n\n", entry},
      {"carriage return and line feed", header + kEntry + "\r\n", entry},
      {"trailing tabs, form feeds and blanks", header + kEntry + "\t\f \n", entry},
      {"header after an entry", std::string(kEntry) + "\n" + header, std::nullopt},
      {"no message", header + R"({"id":"e2","type":"compaction","timestamp":"t"})" + "\n",
       leaf("e2", "compaction", kNull, kNull, "t")},
      {"no type", header + R"({"id":"e2","message":{"role":"user"}})" + "\n",
       leaf("e2", "unknown", "user", kNull, kNull)},
      {"empty type kept", header + R"({"type":""})" + "\n", leaf(kNull, "", kNull, kNull, kNull)},
      {"values that are not strings",
       header + R"({"id":7,"type":1,"timestamp":2,"message":{"role":3,"stopReason":[]}})" + "\n",
       leaf(kNull, "unknown", kNull, kNull, kNull)},
      {"message not an object", header + R"({"type":"message","message":"hi"})" + "\n",
       leaf(kNull, "message", kNull, kNull, kNull)},
      {"a number", header + "42\n", leaf(kNull, "unknown", kNull, kNull, kNull)},
      {"an array", header + R"(["session"])" + "\n", leaf(kNull, "unknown", kNull, kNull, kNull)},
      {"a string", header + R"("session")" + "\n", leaf(kNull, "unknown", kNull, kNull, kNull)},
  };
  for (const LeafCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaf_of(put(c.bytes)), c.expected ? write_compact(*c.expected) : "null");
  }
}

// A last line closed by a line feed counts as complete, so when it does not parse the read fails
// instead of falling back to the entry before it. The same cut line without its line feed would be
// skipped.
TEST_F(SessionLeaf, RefusesALastLineThatIsNotJson) {
  const std::string header = std::string(kHeader) + "\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut off, then a line feed", header + kEntry + "\n" + R"({"id":"e3","type":"mess)" + "\n"},
      {"two values", header + "{} {}\n"},
      {"invalid UTF-8", header + "{\"type\":\"\xff\"}\n"},
      // Not trimmed, and no JSON white space either.
      {"ends in a vertical tab", header + R"({"type":"x"})" + "\v\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(leaf_of(put(bytes)), kLeafJsonlInvalid);
  }
}

// A line of `length` bytes that is the entry preceded by blanks.
std::string padded_entry(size_t length) {
  // `length` must be at least the 29 bytes of the entry, or the subtraction wraps around to a huge
  // count. Leading blanks are JSON white space, so the padded line still parses to the same entry.
  std::string entry = R"({"id":"big","type":"message"})";
  return std::string(length - entry.size(), ' ') + entry;
}

// The line feed counts too: a line of 65535 bytes fills 64 KiB exactly and one of 65536 needs one
// byte more. In the same way 131072 bytes just miss a window of 128 KiB, so that window has to
// grow again.
TEST_F(SessionLeaf, WidensTheWindowUntilItHoldsTheLastLine) {
  const ordered_json big = leaf("big", "message", kNull, kNull, kNull);
  // Around the first window's edge, and 100 KB, which only the second
  // window (128 KiB) holds.
  for (size_t length : {size_t{65534}, size_t{65535}, size_t{65536}, size_t{100000}, size_t{131072}}) {
    SCOPED_TRACE(length);
    // The line before the last is itself an entry, so a window that begins
    // inside the last line cannot be mistaken for a whole line.
    std::string bytes = std::string(kHeader) + "\n" + kEntry + "\n" + padded_entry(length) + "\n";
    EXPECT_EQ(leaf_of(put(bytes)), write_compact(big));
  }
}

// The limit includes the closing line feed, so the longest readable line is one byte shorter than
// the window. Beyond it the result is an error and not "no leaf", even after a torn tail, because
// the entry before the tail is out of reach.
TEST_F(SessionLeaf, StopsAtTheLargestWindow) {
  const ordered_json big = leaf("big", "message", kNull, kNull, kNull);
  const std::string header = std::string(kHeader) + "\n";
  struct BoundCase {
    const char* name;
    std::string bytes;
    bool found;
  };
  // All cases are built before the first is read, so the table alone keeps more than 270 MB in
  // memory.
  const std::vector<BoundCase> cases = {
      {"single line of 60 MB", padded_entry(60'000'000) + "\n", true},
      {"single line filling the largest window", padded_entry(kLeafLargestWindow - 1) + "\n", true},
      {"single line one byte beyond it", padded_entry(kLeafLargestWindow) + "\n", false},
      {"single line of 70 MB", padded_entry(70'000'000) + "\n", false},
      {"a torn line of 70 MB after an entry", header + kEntry + "\n" + padded_entry(70'000'000), false},
      {"last line of 70 MB after the header", header + padded_entry(70'000'000) + "\n", false},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaf_of(put(c.bytes)), c.found ? write_compact(big) : std::string(kLeafBound));
  }
}

TEST_F(SessionLeaf, RefusesWhatIsNotARegularFile) {
  fs::path target = put(std::string(kHeader) + "\n" + kEntry + "\n");
  // The link points at a file with a readable leaf, so the refusal can only come from the link
  // itself, which must not be followed.
  fs::create_symlink(target, temp / "link.jsonl");
  fs::create_directory(temp / "folder.jsonl");
  EXPECT_EQ(leaf_of(temp / "link.jsonl"), kLeafJsonlBound);
  EXPECT_EQ(leaf_of(temp / "folder.jsonl"), kLeafJsonlBound);
  EXPECT_EQ(leaf_of(temp / "missing.jsonl"), kLeafJsonlUnavailable);
}

TEST_F(SessionLeaf, ReportsFailuresOfTheFileLayer) {
  fs::path path = put(std::string(kHeader) + "\n" + kEntry + "\n");
  {
    // Each fault has a block of its own, so this one is gone before the next is set. A failed read
    // names the path and the system's error text, whereas a failed examination gives the same
    // error as a missing file.
    ScopedFault fault(FaultPoint::Read, EIO);
    EXPECT_EQ(leaf_of(path), "Could not read " + path.string() + ": Input/output error.");
  }
  {
    ScopedFault fault(FaultPoint::Examine, EACCES);
    EXPECT_EQ(leaf_of(path), kLeafJsonlUnavailable);
  }
}

}  // namespace
}  // namespace quillmar
