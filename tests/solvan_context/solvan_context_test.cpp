/*
 * Checks how a turn gets Solvan's context: the key is read, the scripted host is asked for a
 * block, and the block is written to a private file whose path goes back with the turn. Most
 * problems on the way become a notice in the returned TurnContext, so the turn can go on without
 * context. The guard in that TurnContext owns the cleanup: it deletes the file and its compaction
 * marker, and tells the host to forget the session if the marker was there. The last tests cover
 * file names, the persona line and the digest that must match before the extension is used.
 */
#include "solvan_context/solvan_context.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "home_state/home_state.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "solvan_home/home_test_fixture.h"
#include "solvan_host_bridge/scripted_host.h"
#include "support/fault_injection.h"
#include "support/hash.h"
#include "support/process_init.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using solvan_context::TurnContext;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Opens the notices for a turn that lost its context through a failure; the reason follows. The
// notice for an absent key has its own wording.
const std::string kWithout = "This turn went without Solvan's context: ";
const std::string kNoKey =
    "Solvan's context is off in this Conversation: no OpenRouter key is kept. Add one in Settings \u203a Connections.";
const std::string kUnreadable = kWithout + "the Solvan host's answer could not be read.";

// Gives each test a bound home, an app and a scripted host. No key is kept at first, so a test
// that wants the host to be asked calls keep_key() before it prepares a turn.
class SolvanContextTest : public testing::HomeFixture {
 protected:
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("home", "home-0001"));
    // Must be set before the first turn that asks the host, since this is how the app finds the
    // scripted host in place of the staged runtime.
    app.states().solvan_host.resources = [this]() -> Result<fs::path> { return host.resources(); };
  }

  void keep_key(const std::string& key) { write_file(app_data() / "openrouter-key.secret", key); }
  // The folder lies under the application data and is named by the home's id "home-0001", not by
  // its folder "home".
  fs::path context_folder() const { return app_data() / "homes" / "home-0001" / "solvan-context"; }
  size_t calls(const std::string& method) const {
    size_t n = 0;
    // The comparison adds 0 or 1. The count covers all requests of the test so far, so later
    // checks must allow for earlier ones.
    for (const ordered_json& request : host.requests()) n += request["method"] == method;
    return n;
  }
  // A session id no other test uses: the no-key set lives for the process.
  std::string session(const std::string& name) const {
    return "/sessions/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name +
           ".jsonl";
  }

  // One turn's preparation, with the binding as it is now.
  TurnContext prepare_turn(const std::string& session_id, const std::string& prompt, const std::string& journey_id) {
    BoundHome home = app.bound_home();
    return solvan_context::prepare_turn({app.states().solvan_host, home}, key_place(app), session_id, prompt,
                                        journey_id);
  }

  // The app is built from the desktop, so the desktop has to be declared first.
  testing::FakeDesktop desktop;
  App app{desktop};
  testing::ScriptedHost host;
};

TEST_F(SolvanContextTest, NoKeyNoticeIsGivenOncePerPiSession) {
  const std::string s = session("s"), other = session("other");
  TurnContext first = prepare_turn(s, "hello", "journey-1");
  EXPECT_EQ(first.notice, kNoKey);
  EXPECT_TRUE(first.no_key);
  ASSERT_TRUE(first.file.has_value());
  // The path is chosen even when nothing is written, so having a path does not mean that the file
  // exists.
  EXPECT_FALSE(fs::exists(*first.file));

  TurnContext second = prepare_turn(s, "again", "journey-1");
  EXPECT_EQ(second.notice, std::nullopt);
  // The state is reported at each turn; just the notice is held back after the first.
  EXPECT_TRUE(second.no_key);

  // A blank key is no key.
  keep_key("   ");
  TurnContext elsewhere = prepare_turn(other, "hello", "journey-1");
  EXPECT_EQ(elsewhere.notice, kNoKey);
  EXPECT_EQ(host.requests().size(), 0u);
  // Without a key the host is not even started, let alone asked.
  EXPECT_FALSE(app.states().solvan_host.host.has_value());
}

TEST_F(SolvanContextTest, AskTheHostWithTheKeyAsKeptAndTheTurn) {
  // The line feed at the end of the key file does not reach the host: the request below carries
  // "sk-or-1" alone.
  keep_key("sk-or-1\n");
  host.answer("deliverSolvanContext", {{"kind", "full"}, {"block", "# ctx\n"}, {"persona", "guide-2"}});
  TurnContext turn = prepare_turn(session("s"), "What next?", "journey-1");
  EXPECT_EQ(turn.notice, std::nullopt);
  EXPECT_EQ(turn.persona, "guide-2");
  EXPECT_FALSE(turn.no_key);
  ASSERT_TRUE(turn.file.has_value());
  EXPECT_EQ(read_file(*turn.file), "# ctx\n");
  // Compared as text, so the order of the members is fixed as well as their values. The database
  // path lies in the home folder, not in the application data.
  EXPECT_EQ(host.last_params(), R"({"apiKey":"sk-or-1","request":{"journeyId":"journey-1","prompt":"What next?",)"
                                R"("sessionId":")" +
                                    session("s") + R"("},"dbPath":")" + (root() / "home" / "memory.db").string() +
                                    R"("})");
}

// An answer without a usable kind and block gives a notice and no file. A persona that is not well
// formed is just dropped, and the block is still written without a notice.
TEST_F(SolvanContextTest, AnswersDecideFileNoticeAndPersona) {
  keep_key("sk-or-1");
  struct Case {
    std::string name;
    ordered_json answer;
    std::optional<std::string> written;
    std::optional<std::string> notice;
    std::optional<std::string> persona;
  };
  // "nothing" is a good answer with nothing to write, so it gives no notice, and its persona is
  // ignored though "guide" is well formed. The delta block shows that the surrounding blanks are
  // written as they came.
  const std::vector<Case> cases = {
      {"nothing", {{"kind", "nothing"}, {"persona", "guide"}}, std::nullopt, std::nullopt, std::nullopt},
      {"delta", {{"kind", "delta"}, {"block", " more \n"}}, " more \n", std::nullopt, std::nullopt},
      {"blank block", {{"kind", "delta"}, {"block", "  "}}, std::nullopt, kUnreadable, std::nullopt},
      {"no block", {{"kind", "full"}}, std::nullopt, kUnreadable, std::nullopt},
      {"block not text", {{"kind", "full"}, {"block", 3}}, std::nullopt, kUnreadable, std::nullopt},
      {"unknown kind", {{"kind", "partial"}, {"block", "x"}}, std::nullopt, kUnreadable, std::nullopt},
      {"no kind", {{"block", "x"}, {"persona", "guide"}}, std::nullopt, kUnreadable, std::nullopt},
      {"not an object", "full", std::nullopt, kUnreadable, std::nullopt},
      {"upper-case persona", {{"kind", "full"}, {"block", "b"}, {"persona", "Guide"}}, "b", std::nullopt, std::nullopt},
      {"underscore persona", {{"kind", "full"}, {"block", "b"}, {"persona", "a_b"}}, "b", std::nullopt, std::nullopt},
      {"empty persona", {{"kind", "full"}, {"block", "b"}, {"persona", ""}}, "b", std::nullopt, std::nullopt},
      {"valid persona", {{"kind", "full"}, {"block", "b"}, {"persona", "a-1-z"}}, "b", std::nullopt, "a-1-z"},
  };
  for (const Case& c : cases) {
    host.answer("deliverSolvanContext", c.answer);
    TurnContext turn = prepare_turn(session(c.name), "p", "journey-1");
    ASSERT_TRUE(turn.file.has_value()) << c.name;
    // read_file gives no value for a file that does not exist, so one comparison covers both the
    // text and the absence.
    EXPECT_EQ(read_file(*turn.file), c.written) << c.name;
    EXPECT_EQ(turn.notice, c.notice) << c.name;
    EXPECT_EQ(turn.persona, c.persona) << c.name;
  }
}

TEST_F(SolvanContextTest, BlockIsBoundedToOneMebibyteAndWrittenOwnerOnly) {
  keep_key("sk-or-1");
  // Exactly the limit, which is still accepted; one byte more is refused further down.
  const std::string full(solvan_context::kMaxBlockBytes, 'a');
  host.answer("deliverSolvanContext", {{"kind", "full"}, {"block", full}});
  TurnContext written = prepare_turn(session("fits"), "p", "journey-1");
  EXPECT_EQ(written.notice, std::nullopt);
  ASSERT_TRUE(written.file.has_value());
  EXPECT_EQ(read_file(*written.file), full);
  EXPECT_EQ(mode_of(*written.file), 0600u);
  EXPECT_EQ(mode_of(context_folder()), 0700u);
  EXPECT_EQ(written.file->parent_path(), context_folder());
  // The file name holds 24 hexadecimal digits, which is 12 bytes' worth.
  EXPECT_TRUE(std::regex_match(written.file->filename().string(), std::regex("^turn-[0-9a-f]{24}\\.md$")));

  host.answer("deliverSolvanContext", {{"kind", "full"}, {"block", full + "a"}, {"persona", "guide"}});
  TurnContext refused = prepare_turn(session("over"), "p", "journey-1");
  EXPECT_EQ(refused.notice, kWithout + "the block exceeded 1048576 bytes.");
  // The persona "guide" is well formed, but it is not used when its block is refused.
  EXPECT_EQ(refused.persona, std::nullopt);
  ASSERT_TRUE(refused.file.has_value());
  EXPECT_FALSE(fs::exists(*refused.file));
}

TEST_F(SolvanContextTest, FolderIsRestrictedAtEveryPreparation) {
  fs::create_directories(context_folder());
  // The folder already exists with wider rights, so creating it with the right mode is not enough:
  // the mode has to be set again. No key is kept here, so this happens even for a turn that will
  // write nothing.
  fs::permissions(context_folder(), fs::perms(0755));
  TurnContext turn = prepare_turn(session("s"), "p", "journey-1");
  EXPECT_EQ(mode_of(context_folder()), 0700u);
}

TEST_F(SolvanContextTest, FolderProblemsLeaveNoFile) {
  keep_key("sk-or-1");
  const std::string not_folder = kWithout + "its folder could not be prepared (it is not a folder).";
  // Makes the parent alone, so that the next steps can put something else where the context folder
  // belongs.
  fs::create_directories(app_data() / "homes" / "home-0001");
  fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link leads to a real folder and is still refused, so the check must look at the entry
  // itself and not follow it.
  fs::create_directory_symlink(elsewhere, context_folder());
  TurnContext linked = prepare_turn(session("link"), "p", "journey-1");
  EXPECT_EQ(linked.notice, not_folder);
  // Without a usable folder there is no path at all, unlike the other failures, which keep the
  // path of an unwritten file.
  EXPECT_EQ(linked.file, std::nullopt);

  // Removes the link and leaves the folder it points to, which makes room for a plain file of the
  // same name.
  fs::remove(context_folder());
  write_file(context_folder(), "");
  TurnContext file = prepare_turn(session("file"), "p", "journey-1");
  EXPECT_EQ(file.notice, not_folder);
  EXPECT_EQ(file.file, std::nullopt);

  // With no binding there is no home id to build the folder's path from, so the reason for that
  // ends up in the notice.
  fs::remove(binding_path());
  TurnContext unbound = prepare_turn(session("unbound"), "p", "journey-1");
  EXPECT_EQ(
      unbound.notice,
      kWithout + "its folder could not be prepared (Quillmar is unbound. Choose a Solvan home made for Quillmar.).");
  EXPECT_EQ(unbound.file, std::nullopt);
  // A key was kept all along, so it is the folder problem that stopped each turn before the host
  // was asked.
  EXPECT_EQ(host.requests().size(), 0u);
}

TEST_F(SolvanContextTest, KeyAndHostFailuresBecomeNotices) {
  // A folder in place of the key file exists but cannot be read. That is a failure with its own
  // notice and not an absent key, so no_key stays false.
  fs::create_directory(app_data() / "openrouter-key.secret");
  TurnContext unreadable = prepare_turn(session("key"), "p", "journey-1");
  EXPECT_EQ(unreadable.notice, kWithout +
                                   "the OpenRouter key could not be read (The key file could not be read "
                                   "(Is a directory).).");
  EXPECT_FALSE(unreadable.no_key);
  EXPECT_TRUE(unreadable.file.has_value());
  // Must go before keep_key() can write a file of this name.
  fs::remove(app_data() / "openrouter-key.secret");

  keep_key("sk-or-1");
  host.refuse("deliverSolvanContext", "ContextRejectedError", "unknown_journey");
  TurnContext refused = prepare_turn(session("host"), "p", "journey-1");
  ASSERT_TRUE(refused.notice.has_value());
  // Finding the prefix at position 0 tests that the notice starts with it, leaving the host's own
  // wording open.
  EXPECT_EQ(refused.notice->rfind(kWithout, 0), 0u);
  // The key was part of the request, and no notice shown to the user may repeat it.
  EXPECT_EQ(refused.notice->find("sk-or-1"), std::string::npos);
  ASSERT_TRUE(refused.file.has_value());
  EXPECT_FALSE(fs::exists(*refused.file));
}

TEST_F(SolvanContextTest, DroppingTheGuardRemovesBothFilesAndForgetsOnceAfterCompaction) {
  keep_key("sk-or-1");
  host.answer("deliverSolvanContext", {{"kind", "full"}, {"block", "b"}});
  const std::string s = session("s");
  fs::path file, marker;
  {
    TurnContext turn = prepare_turn(s, "p", "journey-1");
    ASSERT_TRUE(turn.file.has_value());
    file = *turn.file;
    marker = file;
    // Appends to the file name itself, where `/=` would name an entry inside a folder.
    marker += ".compacted";
    // An empty file is enough: it is the marker's presence that counts.
    write_file(marker, "");
    // Cleans up at once, so the calls can be checked while the turn is still in scope. The
    // destructor then finds nothing left to do, and the count stays at 1.
    turn.guard.release();
    EXPECT_EQ(calls("forgetSolvanContext"), 1u);
    // Forgetting needs the session and the database but no key, so the request carries none.
    EXPECT_EQ(host.last_params(), R"({"request":{"sessionId":")" + s + R"("},"dbPath":")" +
                                      (root() / "home" / "memory.db").string() + R"("})");
  }  // the second drop does nothing
  EXPECT_EQ(calls("forgetSolvanContext"), 1u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
}

TEST_F(SolvanContextTest, ForgetFollowsTheMarkerOnlyAlsoForAnUnwrittenFile) {
  {
    // No key: the file was never written, but Pi compacted all the same.
    TurnContext turn = prepare_turn(session("unwritten"), "p", "journey-1");
    ASSERT_TRUE(turn.file.has_value());
    fs::path marker = *turn.file;
    marker += ".compacted";
    write_file(marker, "");
  }
  // The host is asked to forget although no key is kept and no context was ever delivered in this
  // turn.
  EXPECT_EQ(calls("forgetSolvanContext"), 1u);

  keep_key("sk-or-1");
  host.answer("deliverSolvanContext", {{"kind", "full"}, {"block", "b"}});
  fs::path file;
  {
    TurnContext turn = prepare_turn(session("plain"), "p", "journey-1");
    file = *turn.file;
    // A moved guard cleans up once, from its new owner.
    solvan_context::TurnContextGuard moved(std::move(turn.guard));
    // The guard that was moved from must not delete the file; its new owner does so at the end of
    // the block.
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  // Still the one call of the first half: this turn had no marker, so its cleanup deleted the file
  // without telling the host.
  EXPECT_EQ(calls("forgetSolvanContext"), 1u);
}

// The entry must be created new. Writing over one that is already there could put the context into
// a file with other rights or another owner.
TEST_F(SolvanContextTest, WriteOwnerOnlyRefusesAnExistingEntry) {
  fs::path path = root() / "taken";
  write_file(path, "old");
  Status written = solvan_context::write_owner_only(path, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "File exists");
  EXPECT_EQ(read_file(path), "old");
}

TEST_F(SolvanContextTest, AFailedWriteBecomesANoticeAndLeavesNoFile) {
  keep_key("sk-or-1");
  host.answer("deliverSolvanContext", {{"kind", "full"}, {"block", "Solvan's context"}, {"persona", "guide"}});
  struct Case {
    FaultPoint point;
    int error;
    std::string reason;
  };
  // The steps of one write in their order. From Write on the file already exists, so these cases
  // also need it removed again.
  const Case cases[] = {
      {FaultPoint::CreateTemporary, EACCES, "Permission denied"},
      {FaultPoint::Write, ENOSPC, "No space left on device"},
      {FaultPoint::FsyncFile, EIO, "Input/output error"},
      {FaultPoint::Close, EIO, "Input/output error"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case fails at its own step alone.
    ScopedFault fault(c.point, c.error);
    TurnContext turn = prepare_turn(session("faulty"), "p", "journey-1");
    EXPECT_EQ(turn.notice, kWithout + "it could not be written (" + c.reason + ").");
    EXPECT_EQ(turn.persona, std::nullopt);
    ASSERT_TRUE(turn.file.has_value());
    // The turn and its guard are still alive here, so it is the failed write that removed the file
    // and not the guard.
    EXPECT_FALSE(fs::exists(*turn.file)) << c.reason;
  }
}

TEST(SolvanContextNames, TurnFileNamesAreFreshAndWellFormed) {
  const std::regex name("^turn-[0-9a-f]{24}\\.md$");
  // A set keeps equal names once, so 64 entries at the end mean that no name came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string next = solvan_context::turn_file_name();
    EXPECT_TRUE(std::regex_match(next, name)) << next;
    seen.insert(next);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SolvanContextNames, PersonaLineIsCompactInItsOrder) {
  // The members stand in alphabetical order and the line ends with a line feed, so events can be
  // written one after another.
  EXPECT_EQ(solvan_context::persona_event_line("journey-1", "guide"),
            R"({"journeyId":"journey-1","mode":"solvan","persona":"guide","schemaVersion":"0.1.0",)"
            R"("type":"solvan_context"})"
            "\n");
}

// Builds a small runtime folder holding an extension and, through pin(), the receipt that names
// its digest.
class SolvanContextExtension : public ::testing::Test {
 protected:
  void SetUp() override { write_file(runtime / "solvan-context.mjs", "export default () => {};\n"); }
  void pin(const ordered_json& receipt) { write_file(runtime / "pin-receipt.json", write_pretty(receipt)); }
  // Taken from the file on disk, so a change to the extension's text in SetUp needs no new
  // constant here.
  std::string digest() const { return sha256_hex(*read_file(runtime / "solvan-context.mjs")); }

  testing::TempFolder runtime;
};

TEST_F(SolvanContextExtension, TrustedOnlyWhenItsDigestMatchesThePin) {
  pin({{"platform", "linux-x64"}, {"solvanContext", {{"sha256", digest()}}}});
  Result<fs::path> found = solvan_context::context_extension(runtime.path());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, runtime / "solvan-context.mjs");

  const std::string missing = "Quillmar is missing its Solvan host runtime. Reinstall the app.";
  // In turn: another digest, a number, no digest, the right digest under the wrong member, text
  // that is not a SHA-256 digest, and a receipt that does not parse. The user gets the same
  // message for each.
  const std::vector<std::string> receipts = {
      write_pretty(ordered_json{{"solvanContext", {{"sha256", std::string(64, '0')}}}}),
      write_pretty(ordered_json{{"solvanContext", {{"sha256", 1}}}}),
      write_pretty(ordered_json{{"solvanContext", ordered_json::object()}}),
      write_pretty(ordered_json{{"host", {{"sha256", digest()}}}}),
      write_pretty(ordered_json{{"solvanContext", {{"sha256", "ABC"}}}}),
      "{not json",
  };
  for (const std::string& receipt : receipts) {
    write_file(runtime / "pin-receipt.json", receipt);
    Result<fs::path> refused = solvan_context::context_extension(runtime.path());
    ASSERT_FALSE(refused.ok()) << receipt;
    EXPECT_EQ(refused.error(), missing);
  }
  // Puts a good receipt back first, so the refusal that follows comes from the removed extension
  // alone.
  pin({{"solvanContext", {{"sha256", digest()}}}});
  fs::remove(runtime / "solvan-context.mjs");
  EXPECT_FALSE(solvan_context::context_extension(runtime.path()).ok());
}

// The runtime folder the build staged pins its own extension.
TEST(SolvanContextStaged, StagedExtensionIsPinned) {
  Result<fs::path> resources = resources_dir();
  ASSERT_TRUE(resources.ok()) << resources.error();
  // Looks in the resources folder of the running build and not in a temporary one, so a pin that
  // was not renewed after the extension changed fails here.
  Result<fs::path> found = solvan_context::context_extension(*resources / "solvan-host");
  ASSERT_TRUE(found.ok()) << found.error();
}

}  // namespace
}  // namespace quillmar
