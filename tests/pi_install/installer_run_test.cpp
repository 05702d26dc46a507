// run_installer against small installer scripts on the build's Node.js.
#include <gtest/gtest.h>

#include "pi_install/pi_install.h"
#include "pi_install/pi_install_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::InstallFixture;
using testing::replace_with;

// Shorthands for the installer scripts below.
const std::string kPrelude =
    "const out = (s) => process.stdout.write(s);\n"
    "const err = (s) => process.stderr.write(s);\n";

// Calls run_installer directly, so the script's digest is not pinned here and the tests see just
// how output and exit status become a Status. The usual path is a short JavaScript body, wrapped
// by run(), started in the Pi root, and judged by the returned sentence or the events in the log.
class PiInstallRunner : public ::testing::Test {
 protected:
  // The usual form, which records events in the fixture's log; the other overload lets a test
  // supply its own emitter.
  Status run(const std::string& body, const std::vector<std::string>& args = {}) {
    return run(body, args, log.emitter());
  }
  Status run(const std::string& body, const std::vector<std::string>& args, const InstallEventEmitter& emit) {
    // The folder must exist before the start because it becomes the installer's working folder.
    // Repeated calls are fine, since an existing folder is not an error.
    fs::create_directories(f.root);
    // The final script is the fixture's import and start note, then the out and err shorthands,
    // then the body. A body can therefore use fs without importing it.
    replace_with(script, f.fake_installer(kPrelude + body));
    return run_installer(f.host, script, args, f.root, emit, kPiInstallKind);
  }
  // Built from this fixture's log path, so it equals the sentence of a run in the same root.
  std::string generic() const { return generic_install_failure(f.root / kInstallLog); }
  static std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error(); }

  InstallFixture f;
  EventLog log;
  // Lies outside the host runtime folder, and depends on f being declared first.
  fs::path script = f.temp / "installer.mjs";
};

// A final "failed" decides whatever the exit status, while "installed" counts only with exit 0.
// Otherwise the generic sentence gains the last line of standard error, or a fixed text when there
// is none to use. So "installed" followed by exit 3 and "last words" gives the generic sentence
// with "(last words)".
TEST_F(PiInstallRunner, TheLastOutcomeAndTheExitDecide) {
  // An empty log path is enough, because this sentence does not mention the log.
  const std::string check_sentence = describe_install_failure("check_failed", "");
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "ok" for success
  };
  // One final line break is dropped before the last line is taken, so "boom" with two of them
  // yields an empty pair of brackets. In the cut-character case the output is 1 + 40000 + 5 =
  // 40006 bytes, so the last 16384 begin at offset 23622. Two-byte characters start at odd offsets
  // there, which puts the cut on a second byte. In the case with a non-UTF-8 line, about 4 MiB
  // follow, far more than a pipe holds, so a reader that merely stopped would leave the script
  // waiting.
  const Case cases[] = {
      {"installed, exit 0", R"(out('{"event":"installed"}\n');)", "ok"},
      {"installed then failed, exit 0",
       R"(out('{"event":"installed"}\n{"event":"failed","reason":"check_failed"}\n');)", check_sentence},
      {"failed then installed, exit 0",
       R"(out('{"event":"failed","reason":"download_failed"}\n{"event":"installed"}\n');)", "ok"},
      {"failed, whatever the exit", R"(out('{"event":"failed","reason":"check_failed"}\n'); process.exitCode = 0;)",
       check_sentence},
      {"failed without a reason", R"(out('{"event":"failed"}\n'); process.exitCode = 1;)", generic()},
      {"failed with a numeric reason", R"(out('{"event":"failed","reason":7}\n'); process.exitCode = 1;)", generic()},
      {"failed with an unknown reason", R"(out('{"event":"failed","reason":"disk_full"}\n'); process.exitCode = 1;)",
       generic()},
      {"no outcome, exit 0, silent", "", generic() + " (it stopped without an outcome)"},
      {"standard error ends with two line breaks", R"(err('boom\n\n'); process.exitCode = 1;)", generic() + " ()"},
      {"installed, then exit 3",
       R"(out('{"event":"installed"}\n'); err('first\r\nlast words\r\n'); process.exitCode = 3;)",
       generic() + " (last words)"},
      {"installed, then killed", R"(out('{"event":"installed"}\n'); process.kill(process.pid, 'SIGKILL');)",
       generic() + " (it stopped without an outcome)"},
      {"only progress, then network down",
       R"(out('{"event":"progress","phase":"download","done":0,"total":3}\n'); err('retrying\nnetwork down\n');
          process.exitCode = 1;)",
       generic() + " (network down)"},
      {"a last line without a line break", R"(err('a\nno break'); process.exitCode = 1;)", generic() + " (no break)"},
      {"standard error not UTF-8", R"(err(Buffer.from([0xff, 0xfe, 0x0a])); process.exitCode = 1;)",
       generic() + " (it stopped without an outcome)"},
      // The cause comes last, after more than 16 KiB of other output.
      {"long standard error", R"(for (let i = 0; i < 500; i++) err('x'.repeat(99) + '\n'); err('the real cause\n');
          process.exitCode = 1;)",
       generic() + " (the real cause)"},
      // 16 KiB before the end falls inside a two-byte character.
      {"long standard error cut inside a character",
       R"(err('a' + 'é'.repeat(20000) + '\nwhy\n'); process.exitCode = 1;)", generic() + " (why)"},
      // A line that is not UTF-8 ends the reading: the failure after it is
      // never seen, and the installer is not left blocked on its output.
      {"a line that is not UTF-8",
       R"(process.stdout.on('error', () => {});
          out('{"event":"installed"}\n'); out(Buffer.from([0xff, 0x0a]));
          out('{"event":"failed","reason":"check_failed"}\n');
          for (let i = 0; i < 64; i++) out('x'.repeat(65536) + '\n');)",
       "ok"},
      // A line longer than the bound is skipped whole.
      {"an over-long line",
       R"(out('{"event":"installed"}\n{"event":"failed","reason":"check_failed","pad":"' + 'x'.repeat(2 << 20) + '"}\n');)",
       "ok"},
  };
  // All cases share one fixture, and run() replaces the script each time.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(run(c.body)), c.want) << c.name;
  }
}

// Dropped lines include done 6 above total 5, a capitalised phase, text that is not JSON, an
// array, a numeric event and an object without one. None of them fails the run.
TEST_F(PiInstallRunner, ForwardsOnlyWellFormedProgress) {
  ASSERT_TRUE(run(R"(
    out('{"event":"progress","phase":"download","done":0,"total":5}\n');
    out('{"event":"progress","phase":"download","done":6,"total":5}\n');
    out('{"event":"progress","phase":"Download","done":1,"total":5}\n');
    out('not json\n[1,2]\n{"event":3}\n{"phase":"unpack","done":1,"total":1}\n');
    out('{"total":2,"done":1,"phase":"unpack","event":"progress","extra":true}\r\n');
    out('{"event":"progress","phase":"check","done":1,"total":1}\n{"event":"installed"}\n');)")
                  .ok());
  using Event = std::pair<std::string, std::string>;
  // Payloads are compared as text, so key order counts. The "unpack" line arrived with its keys
  // reversed, an extra field and a carriage return, and still comes out as phase, done, total.
  EXPECT_EQ(log.events(), (std::vector<Event>{
                              {"pi-install-progress", R"({"phase":"download","done":0,"total":5})"},
                              {"pi-install-progress", R"({"phase":"unpack","done":1,"total":2})"},
                              {"pi-install-progress", R"({"phase":"check","done":1,"total":1})"},
                          }));
}

// Each line is at least 61 bytes with its line break, so the text exceeds 1.2 MB. That cannot
// arrive in one read from a pipe, so lines split between reads must be joined again without loss.
TEST_F(PiInstallRunner, ReadsEveryLineAcrossReads) {
  ASSERT_TRUE(run(R"(
    let text = '';
    for (let i = 1; i <= 20000; i++) text += JSON.stringify({event: 'progress', phase: 'unpack', done: i, total: 20000}) + '\n';
    out(text); out('{"event":"installed"}\n');)")
                  .ok());
  auto events = log.events();
  // An ASSERT rather than an EXPECT, because back() on an empty vector below would be undefined.
  ASSERT_EQ(events.size(), 20000u);
  EXPECT_EQ(events.back().second, R"({"phase":"unpack","done":20000,"total":20000})");
}

// An exception from the emitter must neither escape run_installer nor turn a finished install into
// a failure.
TEST_F(PiInstallRunner, AFailingPageChangesNothing) {
  int calls = 0;
  InstallEventEmitter throwing = [&](const std::string&, const ordered_json&) {
    // Counted before the throw, so the expected 2 shows that the second event was still delivered
    // after the first one threw.
    ++calls;
    throw std::runtime_error("page gone");
  };
  EXPECT_TRUE(run(R"(out('{"event":"progress","phase":"check","done":0,"total":1}\n');
                     out('{"event":"progress","phase":"check","done":1,"total":1}\n{"event":"installed"}\n');)",
                  {}, throwing)
                  .ok());
  EXPECT_EQ(calls, 2);
}

TEST_F(PiInstallRunner, TheInstallerGetsOnlyItsArguments) {
  // The argument with a space and the empty one would be split or lost if the command line passed
  // through a shell as text.
  const std::vector<std::string> args = {"--lockfile", "/x/pi/package-lock.json", "--target", "a b", ""};
  ASSERT_TRUE(run(R"(
    fs.writeFileSync('seen.json', JSON.stringify({env: process.env, cwd: process.cwd(), argv: process.argv.slice(2),
                                                   stdin: fs.fstatSync(0).isCharacterDevice()}));
    out('{"event":"installed"}\n');)",
                  args)
                  .ok());
  ordered_json seen = ordered_json::parse(*testing::read_file(f.root / "seen.json"));
  // An empty object means nothing of the test process's own environment leaked through.
  EXPECT_EQ(seen["env"], ordered_json::object());
  EXPECT_EQ(seen["cwd"], fs::canonical(f.root).string());
  EXPECT_EQ(seen["argv"], ordered_json(args));
  EXPECT_EQ(seen["stdin"], true);  // /dev/null
}

TEST_F(PiInstallRunner, ANodeThatCannotStartIsReported) {
  // Removes the fixture's node script after setup; run() rewrites the installer but not this file,
  // so the start itself fails.
  fs::remove(f.host / "node" / "bin" / "node");
  Status s = run(R"(out('{"event":"installed"}\n');)");
  ASSERT_FALSE(s.ok());
  // rfind with position 0 can match at the very start alone, which makes it a prefix test. It
  // reports a wrong prefix apart from a wrong system message, which the next check covers.
  EXPECT_EQ(s.error().rfind("Could not start the installer: ", 0), 0u) << s.error();
  EXPECT_EQ(s.error(), "Could not start the installer: No such file or directory");
  EXPECT_FALSE(f.installer_ran());
}

}  // namespace
}  // namespace quillmar
