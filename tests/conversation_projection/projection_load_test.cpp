/*
 * These tests run the load commands against real files in a temporary home and compare the reply,
 * or the error text, with what lies on disk. With a thread id a load returns the stored text as it
 * is; without one it first consults the Journey's thread document and may copy the Journey-level
 * file to a generation file, proved by a receipt. The metadata command instead parses the stored
 * text and answers with a reduced line. Several tests walk through a sequence of file states in
 * which each step starts from what the previous one left, so their steps cannot be reordered
 * freely.
 */
#include "conversation_projection/projection_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fake_desktop.h"
#include "common/kill_during.h"
#include "common/temp_folder.h"
#include "common/text.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_paths.h"
#include "conversation_projection/root_migration.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_calls.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "solvan_home/home_test_fixture.h"
#include "support/fault_injection.h"
#include "support/hash.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;

constexpr const char* kJourney = "journey-1";
constexpr const char* kOwnThread = "thread-own";

// The reduced copy the metadata line writes, built as a tree: the line's
// reference.
Result<ordered_json> projection_settlement_metadata(const ordered_json& projection) {
  // A root that is no object, a missing conversation and a conversation of another type all end in
  // the same error.
  const ordered_json* conversation = projection.is_object() ? json_member(projection, "conversation") : nullptr;
  if (conversation == nullptr || !conversation->is_object()) return fail(std::string(kProjectionInvalid));
  ordered_json kept = ordered_json::object();
  // A member the conversation lacks is left out of the copy, unlike `savedAt` and `schemaVersion`
  // below, which become null.
  for (const char* member : {"id", "journeyId", "createdAt", "liveIdentity", "reconciliation"}) {
    if (const ordered_json* value = json_member(*conversation, member)) kept[member] = *value;
  }
  // The list is written empty whatever the source held there, even when it had no messages or
  // something that is not a list.
  kept["messages"] = ordered_json::array();
  const ordered_json* schema = json_member(projection, "schemaVersion");
  const ordered_json* saved_at = json_member(projection, "savedAt");
  ordered_json reply = ordered_json::object();
  reply["conversation"] = std::move(kept);
  reply["savedAt"] = saved_at != nullptr ? *saved_at : ordered_json(nullptr);
  reply["schemaVersion"] = schema != nullptr ? *schema : ordered_json(nullptr);
  // Sorting comes last so that it covers the whole reply, nested members included, whatever order
  // the stored text used.
  return sorted_keys(reply);
}

// A projection of the Journey's own thread as the page stores it.
std::string projection(uint64_t generation, const std::string& journey = kJourney,
                       const std::string& thread = kOwnThread) {
  // The thread and journey ids appear both on the conversation and in its live identity. The text
  // is compact, with `generation` first in the identity, and one test below edits exactly those
  // bytes.
  return R"({"conversation":{"id":")" + thread + R"(","journeyId":")" + journey + R"(","liveIdentity":{"generation":)" +
         std::to_string(generation) + R"(,"harnessConversationId":")" + thread + R"(","journeyId":")" + journey +
         R"("},"messages":[]},"schemaVersion":"1.0.0"})";
}

// The fixture binds a home and gives short calls for the commands and the paths they touch. It
// starts without a thread document, so a test that needs one has to write it.
class ProjectionStore : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // The binding must exist before `bound_home()` is asked for, since the state folder is taken
    // from the home it names.
    write_binding(make_home("solvan-home"));
    BoundHome home = app.bound_home();
    state = *home.state_dir();
    folder = state / "dedicated-journey-conversations";
  }

  void write_thread_document(const std::string& text) {
    fs::create_directories(state / "journey-threads");
    testing::write_file(state / "journey-threads" / (std::string(kJourney) + ".json"), text);
  }
  void own_thread() {
    // Names `kOwnThread` as the Journey's thread, which sends that thread's projections to
    // `generation_file` and not below `threads`.
    write_thread_document(R"({"schemaVersion":"1.0.0","thread":{"journeyId":"journey-1","threadId":"thread-own"}})");
  }

  Result<ordered_json> run(const std::string& command, const json& args) {
    // Commands go through the command table and the runner, so argument reading is tested as well.
    // The name must be in the table, because the lookup is dereferenced unchecked.
    return run_command(app, *find_command(command), args);
  }
  Result<ordered_json> load(uint64_t generation, std::optional<std::string> thread = std::nullopt) {
    json args{{"journeyId", kJourney}, {"generation", generation}};
    // Without a thread the argument is absent and not null; that absence selects the path on which
    // a migration can run.
    if (thread) args["threadId"] = *thread;
    return run("load_dedicated_journey_conversation", args);
  }
  Result<ordered_json> metadata(uint64_t generation, const std::string& thread) {
    return run("load_dedicated_journey_conversation_metadata",
               {{"journeyId", kJourney}, {"generation", generation}, {"threadId", thread}});
  }
  // Folds the three outcomes into one string to compare: the error message, the stored text
  // itself, or the dump of another value. A load that finds nothing therefore reads as "null".
  static std::string text(const Result<ordered_json>& r) {
    if (!r.ok()) return r.error();
    return r->is_string() ? r->get<std::string>() : r->dump();
  }

  fs::path desktop_file(uint64_t generation = 1) {
    // A thread other than the Journey's own has a folder under `threads`: generation 3 of
    // desktop-1 is threads/desktop-1/generation-3.json.
    return folder / kJourney / "threads" / "desktop-1" / ("generation-" + std::to_string(generation) + ".json");
  }
  fs::path generation_file(uint64_t generation = 1) {
    return folder / kJourney / ("generation-" + std::to_string(generation) + ".json");
  }
  fs::path receipt_file(uint64_t generation = 1) { return root_migration_receipt_path(generation_file(generation)); }
  // The Journey-level file lies beside the Journey's folder and carries no generation in its name;
  // its generation can be read only from its content.
  fs::path journey_file() { return folder / (std::string(kJourney) + ".json"); }

  // Declared before `app`, because members are built in declaration order and `app` takes it in
  // its constructor.
  testing::FakeDesktop desktop;
  App app{desktop};
  fs::path state, folder;
};

TEST_F(ProjectionStore, PathsOfTheBoundHome) {
  own_thread();
  BoundHome home = app.bound_home();
  // The thread document names this thread as the Journey's own, so its path has no `threads` part,
  // whereas desktop-1 on the next line gets one.
  EXPECT_EQ(*conversation_projection_path(home, kJourney, kOwnThread, 3), folder / kJourney / "generation-3.json");
  EXPECT_EQ(*conversation_projection_path(home, kJourney, "desktop-1", 3), desktop_file(3));
  EXPECT_EQ(*legacy_dedicated_journey_conversation_path(home, kJourney), journey_file());
  EXPECT_EQ(legacy_dedicated_journey_conversation_path(home, "j/1").error(),
            "Journey id contains unsupported characters.");

  // From here on no home can be resolved. A new `BoundHome` is taken afterwards, as the earlier
  // one was obtained while the binding was there.
  fs::remove(binding_path());
  BoundHome unbound = app.bound_home();
  EXPECT_TRUE(conversation_projection_path(unbound, kJourney, "desktop-1", 1)
                  .error()
                  .starts_with("Could not resolve app data directory: "));
  BoundHome unbound_too = app.bound_home();
  EXPECT_EQ(legacy_dedicated_journey_conversation_path(unbound_too, "j.1").error(),
            "Journey id contains unsupported characters.")
      << "the id is judged before the home";
  EXPECT_TRUE(legacy_dedicated_journey_conversation_path(unbound_too, kJourney)
                  .error()
                  .starts_with("Could not resolve app data directory: "));
}

TEST_F(ProjectionStore, LoadWithAThreadIdGivesTheTextAsStored) {
  EXPECT_EQ(text(load(1, "desktop-1")), "null");
  fs::create_directories(desktop_file().parent_path());

  // The link exists but its target does not, and that counts as absent and not as an error.
  fs::create_symlink(state / "missing.json", desktop_file());
  EXPECT_EQ(text(load(1, "desktop-1")), "null") << "a dangling link is nothing stored";
  fs::remove(desktop_file());

  // The target holds a good projection, so the refusal comes from the link and not from the
  // content.
  testing::write_file(state / "real.json", projection(1));
  fs::create_symlink(state / "real.json", desktop_file());
  EXPECT_EQ(text(load(1, "desktop-1")), kProjectionInvalid);
  fs::remove(desktop_file());

  testing::write_file(desktop_file(), "");
  // Truncating upwards fills the empty file with NUL bytes to exactly the limit. They are valid
  // UTF-8, so the text is returned in full; one byte more is refused.
  ASSERT_EQ(::truncate(desktop_file().c_str(), kProjectionMaxBytes), 0);
  Result<ordered_json> at_bound = load(1, "desktop-1");
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  EXPECT_EQ(at_bound->get_ref<const std::string&>().size(), kProjectionMaxBytes);
  ASSERT_EQ(::truncate(desktop_file().c_str(), kProjectionMaxBytes + 1), 0);
  EXPECT_EQ(text(load(1, "desktop-1")), kProjectionInvalid);

  // The byte FF never occurs in UTF-8. Such a file is reported as unavailable, not as invalid like
  // an oversized one.
  testing::write_file(desktop_file(), "\xFF{}");
  EXPECT_EQ(text(load(1, "desktop-1")), kProjectionUnavailable);

  testing::write_file(desktop_file(), "not json {");
  // Text that is no JSON comes back unchanged, since a load with a thread id does not judge the
  // content.
  EXPECT_EQ(text(load(1, "desktop-1")), "not json {");
  {
    // A failed status query must not be taken for a missing file, or the caller would be told that
    // nothing is stored.
    ScopedFault examine(FaultPoint::Examine, EIO);
    EXPECT_EQ(text(load(1, "desktop-1")), kProjectionUnavailable);
  }
  // None of the loads above, failed or not, left another file beside the stored one.
  EXPECT_EQ(testing::entries(desktop_file().parent_path()), std::set<std::string>{"generation-1.json"});

  EXPECT_EQ(text(load(0, "desktop-1")), kGenerationNotPositive);
  EXPECT_EQ(text(load(1, "a.b")), "Pi session id contains unsupported characters.");
}

TEST_F(ProjectionStore, LoadWithoutAThreadIdNeedsTheThreadDocument) {
  fs::create_directories(generation_file().parent_path());
  testing::write_file(generation_file(), projection(1));
  EXPECT_EQ(text(load(1)), kProjectionAuthorityMissing) << "even beside a generation file";
  // A thread document that cannot be parsed is treated like none at all. One that names another
  // Journey is a mismatch, and one without a thread id is again missing authority.
  write_thread_document("not json");
  EXPECT_EQ(text(load(1)), kProjectionAuthorityMissing);
  write_thread_document(R"({"thread":{"journeyId":"journey-2","threadId":"thread-own"}})");
  EXPECT_EQ(text(load(1)), kProjectionAuthorityMismatch);
  write_thread_document(R"({"thread":{"journeyId":"journey-1"}})");
  EXPECT_EQ(text(load(1)), kProjectionAuthorityMissing);

  // With its own thread id the same file is found through the document.
  own_thread();
  // Only a stored thread document links this thread to the generation file, so the load finds it
  // now although the file has been there from the start.
  EXPECT_EQ(text(load(1, kOwnThread)), projection(1));
  EXPECT_FALSE(fs::exists(receipt_file())) << "no migration runs with a thread id";

  // The thread document lies outside this folder and survives, so the loads get past the authority
  // check and find nothing stored.
  fs::remove_all(folder);
  for (uint64_t generation : {1, 2, 7}) EXPECT_EQ(text(load(generation)), "null");
  EXPECT_FALSE(fs::exists(folder)) << "nothing is created";
}

TEST_F(ProjectionStore, MigrationMovesTheJourneyLevelFileAndProvesIt) {
  own_thread();
  const std::string source = projection(1);
  fs::create_directories(folder);
  testing::write_file(journey_file(), source);
  // The modification time is taken before the load to show that the source is only read, never
  // rewritten with equal bytes.
  struct stat before;
  ASSERT_EQ(::stat(journey_file().c_str(), &before), 0);
  // The pause puts the load at a measurably later time; without it a rewrite could get the same
  // timestamp and go unnoticed.
  usleep(10000);

  // This first load does the copying and already answers with the text. The three files are then
  // checked in turn: the copy, the retained source and the receipt.
  EXPECT_EQ(text(load(1)), source);
  EXPECT_EQ(read_text(generation_file()), source);
  EXPECT_EQ(read_text(journey_file()), source);
  struct stat after;
  ASSERT_EQ(::stat(journey_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The receipt is compared byte for byte: keys in alphabetical order, two spaces of indent, no
  // newline at the end. The hash covers the source text exactly as stored.
  EXPECT_EQ(read_text(receipt_file()),
            "{\n  \"generation\": 1,\n  \"journeyId\": \"journey-1\",\n"
            "  \"kind\": \"root_projection_compatibility\",\n  \"payloadSha256\": \"" +
                sha256_hex(source) +
                "\",\n  \"schemaVersion\": \"1.0.0\",\n  \"sourceRetained\": true,\n"
                "  \"threadId\": \"thread-own\"\n}");
  // No temporary file of the copy or of the receipt remains.
  EXPECT_EQ(testing::entries(generation_file().parent_path()),
            (std::set<std::string>{"generation-1.json", "generation-1.migration-receipt.json"}));

  // Verified on every later load.
  EXPECT_EQ(text(load(1)), source);

  // A receipt with a member it does not name is still good.
  ordered_json receipt = ordered_json::parse(read_text(receipt_file()));
  receipt["note"] = "kept";
  testing::write_file(receipt_file(), receipt.dump(2));
  EXPECT_EQ(text(load(1)), source);

  // Each case spoils one member and leaves the others right, so each has to be checked by itself.
  // The hash in upper case names the same digest but is refused, so the comparison is exact.
  const struct {
    const char* member;
    ordered_json value;
  } damaged[] = {{"payloadSha256", ordered_json(testing::upper(sha256_hex(source)))},
                 {"sourceRetained", ordered_json(false)},
                 {"generation", ordered_json(2)},
                 {"threadId", ordered_json("other")}};
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.member);
    // A new copy of the good receipt for each case keeps the earlier damage from causing the
    // failure.
    ordered_json bad = receipt;
    bad[d.member] = d.value;
    testing::write_file(receipt_file(), bad.dump(2));
    EXPECT_EQ(text(load(1)), kProjectionInvalid);
  }
  testing::write_file(receipt_file(), receipt.dump(2));

  // A changed generation file no longer matches the retained source.
  testing::write_file(generation_file(), projection(1) + " ");
  // One added space leaves the JSON value the same, so the check must be on bytes.
  EXPECT_EQ(text(load(1)), kProjectionMigrationVerificationFailed);
  testing::write_file(generation_file(), source);

  fs::remove(journey_file());
  EXPECT_EQ(text(load(1)), kProjectionMigrationVerificationFailed) << "the Journey-level file was lost";
}

TEST_F(ProjectionStore, MigrationStates) {
  own_thread();
  fs::create_directories(generation_file().parent_path());

  // Never had a Journey-level file: the generation file as it is.
  testing::write_file(generation_file(), projection(1));
  // With no Journey-level file there is nothing to prove, so the load succeeds and writes no
  // receipt.
  EXPECT_EQ(text(load(1)), projection(1));
  EXPECT_FALSE(fs::exists(receipt_file()));

  // Equal to the Journey-level file without a receipt: the receipt is written.
  testing::write_file(journey_file(), projection(1));
  EXPECT_EQ(text(load(1)), projection(1));
  // Equal bytes are enough to complete the proof later. This is also the state a migration leaves
  // when it stops between its copy and its receipt.
  EXPECT_TRUE(fs::exists(receipt_file()));

  // Different without a receipt.
  fs::remove(receipt_file());
  // The newline makes the two files differ while both stay valid JSON. Nothing tells which of them
  // is right, so the load fails and must not write a receipt that would vouch for either.
  testing::write_file(generation_file(), projection(1) + "\n");
  EXPECT_EQ(text(load(1)), kProjectionMigrationVerificationFailed);
  EXPECT_FALSE(fs::exists(receipt_file()));
  fs::remove(generation_file());

  // The Journey-level file speaks for generation 1 only.
  EXPECT_EQ(text(load(2)), kProjectionAuthorityMismatch);
  EXPECT_FALSE(fs::exists(generation_file(2)));
  // A proper file for generation 2 does not help: while the Journey-level file is there and names
  // generation 1, the load is still refused.
  testing::write_file(generation_file(2), projection(2));
  EXPECT_EQ(text(load(2)), kProjectionAuthorityMismatch);
  fs::remove(generation_file(2));

  // A generation written as 1.0 is no integer.
  std::string fractional = projection(1);
  // The 14 bytes replaced are `"generation":1`, so the text now reads `"generation":1.0`. The
  // number is equal in value, but its type decides.
  fractional.replace(fractional.find("\"generation\":1"), 14, "\"generation\":1.0");
  testing::write_file(journey_file(), fractional);
  EXPECT_EQ(text(load(1)), kProjectionAuthorityMismatch);
  // Without a live identity the source cannot be judged at all, so it is invalid. A source that
  // names another thread can be judged and is a mismatch.
  testing::write_file(journey_file(), R"({"conversation":{"journeyId":"journey-1"}})");
  EXPECT_EQ(text(load(1)), kProjectionInvalid);
  testing::write_file(journey_file(), projection(1, kJourney, "thread-other"));
  EXPECT_EQ(text(load(1)), kProjectionAuthorityMismatch);
  // None of the refused sources was copied, so the checks come before the first write.
  EXPECT_FALSE(fs::exists(generation_file()));
  testing::write_file(journey_file(), projection(1));

  // A link at either path.
  fs::create_symlink(journey_file(), generation_file());
  // The link leads to the very bytes that would be copied, yet it is refused and not followed.
  EXPECT_EQ(text(load(1)), kProjectionInvalid);
  fs::remove(generation_file());
  // The real file moves aside and a link takes its place, so only the kind of entry changes and
  // not the content. Both are put back afterwards for the steps that follow.
  fs::rename(journey_file(), state / "source.json");
  fs::create_symlink(state / "source.json", journey_file());
  EXPECT_EQ(text(load(1)), kProjectionInvalid);
  fs::remove(journey_file());
  fs::rename(state / "source.json", journey_file());

  // A failed status query writes nothing.
  {
    // If the failed query were read as an absent generation file, the load would begin a copy. The
    // check after the block shows that it did not.
    ScopedFault examine(FaultPoint::Examine, EIO);
    EXPECT_EQ(text(load(1)), kProjectionUnavailable);
  }
  EXPECT_FALSE(fs::exists(generation_file()));

  // A failed copy keeps the source and leaves no generation file.
  {
    // The rename is the step that would put the copy in place, so failing it leaves the generation
    // path empty.
    ScopedFault rename(FaultPoint::Rename, ENOSPC);
    EXPECT_EQ(text(load(1)), kProjectionUnavailable);
  }
  EXPECT_FALSE(fs::exists(generation_file()));
  // With the fault gone the same load succeeds, which shows that the failed attempt left the
  // source whole.
  EXPECT_EQ(text(load(1)), projection(1));
}

TEST_F(ProjectionStore, AMigrationKilledBeforeItsReceiptIsFinishedByTheNextLoad) {
  own_thread();
  fs::create_directories(folder);
  testing::write_file(journey_file(), projection(1));
  // The copy's folder flush comes right after its rename; the receipt is the
  // second durable write.
  ASSERT_TRUE(testing::killed_at(FaultPoint::FsyncFolder, [&] { (void)load(1); }));
  // The copy was in place and complete when the process died, so what is missing is only the
  // proof.
  EXPECT_EQ(read_text(generation_file()), projection(1));
  EXPECT_FALSE(fs::exists(receipt_file()));

  // The next load finds equal files without a receipt, accepts the copy and writes the receipt.
  EXPECT_EQ(text(load(1)), projection(1));
  ordered_json receipt = ordered_json::parse(read_text(receipt_file()));
  EXPECT_EQ(receipt["payloadSha256"], sha256_hex(projection(1)));
  EXPECT_EQ(testing::entries(generation_file().parent_path()),
            (std::set<std::string>{"generation-1.json", "generation-1.migration-receipt.json"}));
}

TEST_F(ProjectionStore, SettlementMetadataLeavesTheMessagesOut) {
  EXPECT_EQ(text(metadata(1, "desktop-1")), "null");
  fs::create_directories(desktop_file().parent_path());

  ordered_json messages = ordered_json::array();
  for (int i = 0; i < 5000; ++i) messages.push_back({{"id", "m" + std::to_string(i)}, {"content", "hello"}});
  // The members are stored out of alphabetical order on several levels, with `extra` and the
  // evidence as members the reply must drop. The numeric `savedAt` shows that its value is passed
  // on without being turned into text.
  ordered_json stored{{"schemaVersion", "1.0.0"},
                      {"savedAt", 17},
                      {"extra", true},
                      {"conversation",
                       {{"messages", messages},
                        {"terminalAgentActionEvidence", {{"m1", 1}}},
                        {"reconciliation", {{"turns", {{{"turnId", "t1"}, {"runId", "r1"}}}}, {"b", 1}, {"a", 2}}},
                        {"liveIdentity", {{"piSessionId", "p"}, {"generation", 1}}},
                        {"journeyId", kJourney},
                        {"id", "desktop-1"},
                        {"createdAt", "2026-01-02T03:04:05Z"}}}};
  // Stored with indentation, so the compact reply cannot simply be a slice of the file.
  testing::write_file(desktop_file(), stored.dump(2));
  // Keys are sorted at each level, also inside the turns, where `runId` now precedes `turnId`. The
  // 5000 messages shrink to an empty list.
  EXPECT_EQ(text(metadata(1, "desktop-1")),
            R"({"conversation":{"createdAt":"2026-01-02T03:04:05Z","id":"desktop-1","journeyId":"journey-1",)"
            R"("liveIdentity":{"generation":1,"piSessionId":"p"},"messages":[],)"
            R"("reconciliation":{"a":2,"b":1,"turns":[{"runId":"r1","turnId":"t1"}]}},)"
            R"("savedAt":17,"schemaVersion":"1.0.0"})");

  // Another file of the same bytes put in its place, and the kept copies
  // dropped: the same line.
  const std::string line = text(metadata(1, "desktop-1"));
  testing::write_file(state / "same.json", stored.dump(2));
  // The rename puts in another file with equal bytes, so the line may depend on the content but
  // not on the identity of the file.
  fs::rename(state / "same.json", desktop_file());
  EXPECT_EQ(text(metadata(1, "desktop-1")), line);
  // Without the kept copies the line has to be made from the file again, and the kept and the new
  // one must agree.
  forget_projection_documents();
  EXPECT_EQ(text(metadata(1, "desktop-1")), line);

  testing::write_file(desktop_file(), R"({"conversation":{"id":"desktop-1"}})");
  // Absent conversation members stay absent, while the two outer members are written as null.
  EXPECT_EQ(text(metadata(1, "desktop-1")),
            R"({"conversation":{"id":"desktop-1","messages":[]},"savedAt":null,"schemaVersion":null})");
  // Changed behind the store's back, to bytes of the same length: read anew.
  testing::write_file(desktop_file(), R"({"conversation":{"id":"desktop-2"}})");
  // Only the last digit of the id differs, so neither the path nor the size reveals the change. A
  // line kept for either of those would still say desktop-1.
  EXPECT_EQ(text(metadata(1, "desktop-1")),
            R"({"conversation":{"id":"desktop-2","messages":[]},"savedAt":null,"schemaVersion":null})");

  // Unlike a load with a thread id, this command has to parse the text, so broken JSON and a
  // missing conversation object are both invalid.
  for (const char* bad : {"[1,2]", R"({"conversation":[]})", "{", R"({"other":{}})"}) {
    testing::write_file(desktop_file(), bad);
    EXPECT_EQ(text(metadata(1, "desktop-1")), kProjectionInvalid) << bad;
  }
  fs::remove(desktop_file());
  fs::create_symlink(state / "missing.json", desktop_file());
  EXPECT_EQ(text(metadata(1, "desktop-1")), "null");
}

TEST(SettlementMetadataLine, IsTheReducedCopyWrittenCompact) {
  // The cases aim at what a direct writer can get wrong: key order by bytes, with an empty key
  // among them, objects inside lists, escapes in strings, negative zero, the largest unsigned
  // 64-bit number, and members of unexpected types.
  const char* projections[] = {
      R"({"conversation":{"id":"a"}})",
      R"({"savedAt":"s","schemaVersion":"1","conversation":{"messages":[1],"id":"a","journeyId":"j","createdAt":"c"}})",
      R"({"conversation":{"reconciliation":{"turns":[{"z":1,"a":{"y":[{"q":1,"b":2}],"x":null}}],"checkpoints":{}},)"
      R"("liveIdentity":{"piSessionId":"p","generation":2,"harnessConversationId":"t"}}})",
      // Keys ordered by their bytes: upper case, digits and beyond ASCII.
      R"({"conversation":{"reconciliation":{"\u00e9":1,"Z":2,"a":3,"1":4,"\ud83d\ude00":5,"":6}}})",
      R"({"conversation":{"reconciliation":"text \"quoted\" \\ \n","liveIdentity":[{"b":1,"a":2}]}})",
      R"({"conversation":{"reconciliation":{"turns":[1.5,-0.0,1e300,-7,18446744073709551615,true,null]}}})",
      R"({"conversation":{"messages":"not a list","createdAt":null},"savedAt":null,"schemaVersion":{"b":1,"a":1}})",
  };
  for (const char* text : projections) {
    const ordered_json projection = *parse_strict_json(text);
    // The tree version is the reference; writing it compactly must give exactly the line that
    // `projection_settlement_metadata_line` makes from the same document.
    Result<ordered_json> reduced = projection_settlement_metadata(projection);
    ASSERT_TRUE(reduced.ok()) << text;
    Result<std::string> line = projection_settlement_metadata_line(projection);
    ASSERT_TRUE(line.ok()) << text;
    EXPECT_EQ(*line, write_compact(*reduced)) << text;
  }
  // These texts are valid JSON, so the strict parse succeeds and the refusal comes from the shape:
  // a list, a conversation that is a list, no conversation, and a bare number.
  for (const char* bad : {"[1,2]", R"({"conversation":[]})", R"({"other":{}})", "3"}) {
    EXPECT_EQ(projection_settlement_metadata_line(*parse_strict_json(bad)).error(), kProjectionInvalid) << bad;
  }
}

}  // namespace
}  // namespace quillmar
