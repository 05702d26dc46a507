/*
 * Checks the lookup of a thread's authority and the check of a Pi session against it. The lookup
 * tries the Journey's own thread document first and turns to the Desktop Conversation catalog when
 * that document is unusable or about something else. The session check then wants the generation,
 * session id and session file of the active, ready generation. Both read from the state folder, so
 * a test that edits the fixture's `thread` must call save_thread() before the change has any
 * effect.
 */
#include "conversation_authority/thread_authority.h"

#include <filesystem>
#include <string>
#include <vector>

#include "conversation_authority/catalog.h"
#include "conversation_authority/thread_fixture.h"
#include "gtest/gtest.h"
#include "pi_session_file/pi_session_file.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::write_json;

class ThreadAuthorityLookup : public testing::ThreadFixture {
 protected:
  // Has to be the place where the lookup searches, since it is given only the state folder and the
  // ids.
  fs::path catalog_path() const { return state / "conversation-spaces" / journey_id / "catalog.json"; }

  // A catalog with one Desktop Conversation "desktop-1" at generation 1.
  void save_catalog() const {
    // ready_generation() is made for the Journey's own thread in the user channel, so the receipt
    // is changed to agree with the entry below. createdAt is set a day before the activation time,
    // which lets a test tell the two apart in the result.
    ordered_json generation = ready_generation();
    generation["activationReceipt"]["threadId"] = "desktop-1";
    generation["activationReceipt"]["runtimeChannel"] = "development";
    generation["createdAt"] = "2026-01-01T00:00:00.000Z";
    // This entry leaves out members that the catalog fixture writes, such as updatedAt,
    // messageCount and the two source members, and is still accepted.
    write_json(catalog_path(), ordered_json{{"schemaVersion", "1.0.0"},
                                            {"journeyId", journey_id},
                                            {"entries",
                                             {{{"journeyId", journey_id},
                                               {"kind", "desktop_conversation"},
                                               {"conversationId", "conversation-1"},
                                               {"threadId", "desktop-1"},
                                               {"title", "Notes"},
                                               {"availability", "ready"},
                                               {"authority",
                                                {{"activeGeneration", 1},
                                                 {"runtimeChannel", "development"},
                                                 {"generations", ordered_json::array({generation})}}}}}}});
  }

  Result<ConversationThreadAuthority> lookup(const std::string& thread) const {
    return load_conversation_thread_authority_at(state, journey_id, thread);
  }
};

TEST_F(ThreadAuthorityLookup, OwnThreadIsTheStoredObjectAndTheCatalogIsNotRead) {
  // A member the code does not know must come back with the rest, as the stored object is returned
  // whole rather than rebuilt.
  thread["unknownMember"] = {{"kept", true}};
  save_thread();
  fs::create_directories(catalog_path().parent_path());
  // Reading this text as a catalog would end in a refusal, so a successful lookup shows that the
  // thread document was enough.
  testing::write_file(catalog_path(), "not a catalog");
  Result<ConversationThreadAuthority> found = lookup(thread_id);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, thread);
}

TEST_F(ThreadAuthorityLookup, DesktopConversationIsBuiltFromItsCatalogEntry) {
  save_catalog();
  Result<ConversationThreadAuthority> found = lookup("desktop-1");
  ASSERT_TRUE(found.ok()) << found.error();
  // The keys are collected in the order they are stored, so the comparison fixes their order as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : found->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "threadId", "journeyId", "runtimeChannel", "createdAt",
                                            "activeGeneration", "generations"}));
  EXPECT_EQ((*found)["schemaVersion"], "1.0.0");
  EXPECT_EQ((*found)["threadId"], "desktop-1");
  EXPECT_EQ((*found)["journeyId"], journey_id);
  EXPECT_EQ((*found)["runtimeChannel"], "development");
  // This is the createdAt of the catalog's generation, as the entry has none of its own; the
  // activation time would be a day later.
  EXPECT_EQ((*found)["createdAt"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ((*found)["activeGeneration"], 1);
  EXPECT_EQ((*found)["generations"].size(), 1u);
}

TEST_F(ThreadAuthorityLookup, UnusableThreadDocumentFallsBackToTheCatalog) {
  // No catalog exists yet and a missing one reads as empty, so each fallback in the first part of
  // this test ends in "missing" rather than in a catalog error.
  testing::write_file(thread_document(), "not json");
  EXPECT_EQ(lookup(thread_id).error(), kChildThreadMissing);

  fs::remove(thread_document());
  EXPECT_EQ(lookup(thread_id).error(), kChildThreadMissing);

  // A link at the document's place is not followed.
  write_json(root / "thread.json", ordered_json{{"thread", thread}});
  // The target holds the same valid thread that the fixture saved, so a lookup that followed the
  // link would succeed.
  fs::create_symlink(root / "thread.json", thread_document());
  EXPECT_EQ(lookup(thread_id).error(), kChildThreadMissing);

  // The catalog's own refusal passes through.
  fs::create_directories(catalog_path().parent_path());
  // The link is still at the document's place, so the lookup goes on to the catalog and meets the
  // broken JSON there.
  testing::write_file(catalog_path(), "[");
  EXPECT_EQ(lookup(thread_id).error(), kCatalogInvalid);
}

TEST_F(ThreadAuthorityLookup, ThreadDocumentAboutAnotherJourneyIsNotTheThread) {
  // The document keeps its file name, made from "journey-1", while the thread inside names another
  // journey. The content decides, and the lookup ends as if there were no document.
  thread["journeyId"] = "journey-2";
  save_thread();
  EXPECT_EQ(lookup(thread_id).error(), kChildThreadMissing);
}

TEST_F(ThreadAuthorityLookup, IdsAreValidatedFirst) {
  // The fixture has saved a usable thread, so these refusals depend on the ids alone. A bad thread
  // id is reported with the sentence for Pi session ids.
  EXPECT_EQ(load_conversation_thread_authority_at(state, "a.b", thread_id).error(),
            "Journey id contains unsupported characters.");
  EXPECT_EQ(load_conversation_thread_authority_at(state, journey_id, "../x").error(),
            "Pi session id contains unsupported characters.");
}

class ThreadAuthoritySessionCheck : public testing::ThreadFixture {
 protected:
  // Only what a caller would claim varies; the folders, journey and thread come from the fixture.
  // The channel is that of the running build.
  Status check(uint64_t generation, const std::string& session, const std::string& file,
               RuntimeChannel channel = RuntimeChannel::User) const {
    return validate_conversation_session_authority_at(state, pi_sessions, channel, journey_id, thread_id, generation,
                                                      session, file);
  }
};

TEST_F(ThreadAuthoritySessionCheck, ActiveReadyGenerationWithItsSessionPasses) {
  EXPECT_TRUE(check(1, session_id, session_file).ok());
}

TEST_F(ThreadAuthoritySessionCheck, EarlierGenerationDoesNotMatchAlthoughItExists) {
  // The second generation gets a session file of its own, because ready_generation(2) changes only
  // the number and would otherwise share the first one's session.
  const std::string second_file = (state / "pi-sessions" / "session-2.jsonl").string();
  write_session_header(second_file, "pi-session-2");
  thread["generations"][0]["status"] = "inactive";
  ordered_json second = ready_generation(2);
  second["piSessionId"] = "pi-session-2";
  second["piSessionFile"] = second_file;
  thread["generations"].push_back(second);
  thread["activeGeneration"] = 2;
  save_thread();
  // Generation 1 is still listed with its session id and file unchanged, but the active number is
  // now 2, so a correct description of generation 1 no longer passes.
  EXPECT_EQ(check(1, session_id, session_file).error(), kSessionInspectionMismatch);
  EXPECT_TRUE(check(2, "pi-session-2", second_file).ok());
}

TEST_F(ThreadAuthoritySessionCheck, SessionFileIsComparedAsWritten) {
  // The system would open the same file for "pi-sessions//session-1.jsonl", but the text differs
  // from the stored path, and the text is what counts.
  const std::string doubled = (state / "pi-sessions").string() + "//session-1.jsonl";
  EXPECT_EQ(check(1, session_id, doubled).error(), kSessionInspectionMismatch);
}

TEST_F(ThreadAuthoritySessionCheck, ThreadWithoutChannelBelongsToTheUserBuild) {
  thread.erase("runtimeChannel");
  save_thread();
  // A thread without a channel is treated as made by the user build. The evaluation build may use
  // it, the development build may not.
  EXPECT_TRUE(check(1, session_id, session_file, RuntimeChannel::Evaluation).ok());
  EXPECT_EQ(check(1, session_id, session_file, RuntimeChannel::Development).error(),
            "This conversation belongs to another Quillmar build: it was made by the user build, and this is the "
            "development build.");
}

TEST_F(ThreadAuthoritySessionCheck, RefusalsInOrder) {
  // Each call has faults that later checks would also refuse, so the sentence shows which check
  // comes first. Here both the id and the file are bad, and the id is reported.
  EXPECT_EQ(check(1, "pi.session", "relative.jsonl").error(), "Pi session id contains unsupported characters.");
  EXPECT_EQ(check(1, session_id, "relative.jsonl").error(), kSessionFileNotJsonl);
  thread["generations"][0]["status"] = "inactive";
  save_thread();
  EXPECT_EQ(check(1, session_id, session_file).error(), kSessionInspectionMismatch);
  // Generation 1 would not match an active number of 5 either, but the missing active generation
  // is reported before the comparison is made.
  thread["activeGeneration"] = 5;
  save_thread();
  EXPECT_EQ(check(1, session_id, session_file).error(), kActiveGenerationMissing);
}

}  // namespace
}  // namespace quillmar
