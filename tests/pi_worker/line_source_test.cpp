/*
 * Writes byte strings to pipes and checks what PiLineSource makes of them: lines without their
 * endings, an Invalid item for a line it can't give, and Failed when the descriptor can't be read.
 * items_of does the plumbing and collects items until End. The reading loop, pump_lines, is tested
 * apart from descriptors with a scripted source that counts how often it is asked.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pi_worker/output_readers.h"

namespace quillmar {
namespace {

using Kind = PiLineSource::Item::Kind;

// The items a source gives for `bytes` written to a pipe and then closed.
std::vector<PiLineSource::Item> items_of(const std::string& bytes, size_t max_line = kPiLineMaxBytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A pipe holds a limited number of bytes, so a writer on the reading thread would block for good
  // on the 100001-byte line below.
  std::thread writer([&] {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  PiLineSource source(fds[0], max_line);
  std::vector<PiLineSource::Item> out;
  for (;;) {
    PiLineSource::Item item = source.next();
    if (item.kind == Kind::End) break;
    out.push_back(std::move(item));
  }
  writer.join();
  return out;
}

TEST(PiLineSource, SplitsLinesAndDropsTheirEndings) {
  // Four items: "\r\n" goes as one ending, the empty line counts, and "last" is given though no
  // newline follows it.
  auto items = items_of("one\r\ntwo\n\nlast");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text, "one");
  EXPECT_EQ(items[1].text, "two");
  EXPECT_EQ(items[2].text, "");
  EXPECT_EQ(items[3].text, "last");
  for (const auto& item : items) EXPECT_EQ(item.kind, Kind::Line);
}

TEST(PiLineSource, LinesLongerThanTheBufferAreWhole) {
  std::string big(100000, 'x');
  auto items = items_of(big + "\nnext\n");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, big);
  EXPECT_EQ(items[1].text, "next");
}

TEST(PiLineSource, InvalidLinesAreSkippedAndReadingGoesOn) {
  // With a limit of 32, the 40 bytes of 'y' are too long; "after" shows that the rest of that line
  // is dropped, not given as a new line.
  auto items = items_of("good\n\xFF\xFE bad\n" + std::string(40, 'y') + "\nafter\n", 32);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, Kind::Line);
  EXPECT_EQ(items[1].kind, Kind::Invalid);
  EXPECT_EQ(items[1].text, "line is not valid UTF-8");
  EXPECT_EQ(items[2].kind, Kind::Invalid);
  EXPECT_EQ(items[2].text, "line is longer than 32 bytes");
  EXPECT_EQ(items[3].text, "after");
}

// A source whose reads fail every time after its lines.
struct FailingSource {
  std::vector<PiLineSource::Item> script;
  size_t at = 0;
  int calls = 0;
  PiLineSource::Item next() {
    ++calls;
    if (at < script.size()) return script[at++];
    return {Kind::Failed, "Input/output error"};
  }
};

TEST(PiLineSource, ARealReadErrorIsReportedOnceAndEndsTheReading) {
  FailingSource source{{{Kind::Line, "a"}, {Kind::Invalid, "line is not valid UTF-8"}, {Kind::Line, "b"}}};
  std::vector<std::string> lines, errors;
  pump_lines(
      source, [&](const std::string& l) { lines.push_back(l); }, [&](const std::string& e) { errors.push_back(e); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"line is not valid UTF-8", "Input/output error"}));
  // Three scripted items and one failure make four calls; a fifth would mean that reading went on
  // after Failed.
  EXPECT_EQ(source.calls, 4);
}

TEST(PiLineSource, AReadFailureOfTheDescriptorIsFailed) {
  // Reading the write end of a pipe fails (EBADF).
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  PiLineSource broken(fds[1]);
  PiLineSource::Item item = broken.next();
  EXPECT_EQ(item.kind, Kind::Failed);
  EXPECT_EQ(item.text, "Bad file descriptor");
}

}  // namespace
}  // namespace quillmar
