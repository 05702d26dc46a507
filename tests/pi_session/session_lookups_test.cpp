/*
 * Checks two lookups that start from a stored conversation thread and end at a Pi session file:
 * one for the active generation, one for the generation a journal record names. Each test edits
 * the fixture's thread in memory, saves it, and then asks a lookup, since the lookups read the
 * saved state and not the member. The outcome is folded into one string, either "ok" with what was
 * found or the error text, so one comparison covers both. The active lookup answers in sentences
 * and the journal lookup in codes.
 */
#include "pi_session/session_lookups.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conversation_authority/thread_fixture.h"
#include "gtest/gtest.h"
#include "pi_session/session_text.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Adds to the thread fixture one helper per lookup. Both helpers save the thread first, so a test
// that needs the saved document absent or damaged has to call the lookup itself.
class SessionLookups : public testing::ThreadFixture {
 protected:
  // Gives "ok", the session id and the file on success, and the bare error text otherwise. No
  // error text in these tests starts with "ok", so the two cannot be confused.
  std::string active_error() {
    save_thread();
    Result<PiSessionOfGeneration> got =
        pi_session_for_active_generation_at(state, pi_sessions, RuntimeChannel::User, journey_id, thread_id);
    return got ? "ok " + got->session_id + " " + got->session_file : got.error();
  }

  // Carries the ids of the fixture's own generation, which is why the unchanged thread accepts it.
  // Only the number varies with the argument, so a record for another generation still names this
  // session until the caller replaces it.
  TurnJournalRecord record(uint64_t generation = 1) const {
    TurnJournalRecord r;
    r.authority.journey_id = journey_id;
    r.authority.thread_id = thread_id;
    r.authority.generation = generation;
    r.authority.pi_session_id = session_id;
    r.authority.solvan_conversation_id = "solvan-1";
    return r;
  }

  // Reports only whether the session was found. A branch that failed to project still gives "ok"
  // here, so tests that care about the branch look at the result directly.
  std::string journal_error(const TurnJournalRecord& r) {
    save_thread();
    Result<PiSessionBranch> got = pi_session_for_journal_record_at(state, pi_sessions, RuntimeChannel::User, r);
    return got ? "ok " + got->session_file : got.error();
  }

  ordered_json& generation_entry() { return thread["generations"][0]; }
};

// One edit of the stored thread and what each lookup must say about it. The two answers often
// differ, because the active lookup follows activeGeneration while the journal lookup follows the
// record's number.
struct ThreadChange {
  const char* name;
  std::function<void(ordered_json& thread)> change;
  std::string active;   // pi_session_for_active_generation
  std::string journal;  // pi_session_for_journal_record of generation 1
};

TEST_F(SessionLookups, BothLookupsJudgeTheStoredGeneration) {
  const std::string ok_active = "ok " + session_id + " " + session_file;
  const std::string ok_journal = "ok " + session_file;
  // Numbers are matched by JSON type as well as value: 1.0 and "1" do not count as generation 1.
  // An inactive generation is refused as the active one but still serves a journal record, while a
  // retired one is refused by both.
  const std::vector<ThreadChange> changes = {
      {"as stored", [](ordered_json&) {}, ok_active, ok_journal},
      {"another build's channel", [](ordered_json& t) { t["runtimeChannel"] = "development"; },
       "This conversation belongs to another Quillmar build: it was made by the development build, and this is the "
       "user build.",
       "solvan_append_delivery_channel_mismatch"},
      {"active generation 1.0", [](ordered_json& t) { t["activeGeneration"] = 1.0; },
       "Conversation thread has no active generation.", ok_journal},
      {"active generation as text", [](ordered_json& t) { t["activeGeneration"] = "1"; },
       "Conversation thread has no active generation.", ok_journal},
      {"entry numbered 1.0", [](ordered_json& t) { t["generations"][0]["generation"] = 1.0; },
       "Conversation thread's active generation is missing.", "solvan_append_delivery_generation_missing"},
      {"generations not an array", [](ordered_json& t) { t["generations"] = ordered_json::object(); },
       "Conversation thread's active generation is missing.", "solvan_append_delivery_generation_missing"},
      {"inactive", [](ordered_json& t) { t["generations"][0]["status"] = "inactive"; },
       "Conversation thread's active generation is not ready.", ok_journal},
      {"retired", [](ordered_json& t) { t["generations"][0]["status"] = "retired"; },
       "Conversation thread's active generation is not ready.", "solvan_append_delivery_authority_mismatch"},
      {"empty session id", [](ordered_json& t) { t["generations"][0]["piSessionId"] = ""; },
       "Conversation thread's active generation has no Pi session.", "solvan_append_delivery_authority_mismatch"},
      {"other Solvan conversation", [](ordered_json& t) { t["generations"][0]["solvanConversationId"] = "x"; },
       ok_active, "solvan_append_delivery_authority_mismatch"},
      {"empty session file", [](ordered_json& t) { t["generations"][0]["piSessionFile"] = ""; },
       "Conversation thread's active generation has no Pi session file.", "solvan_append_delivery_session_invalid"},
      {"session file not a text", [](ordered_json& t) { t["generations"][0]["piSessionFile"] = 7; },
       "Conversation thread's active generation has no Pi session file.", "solvan_append_delivery_session_missing"},
      {"session file elsewhere", [](ordered_json& t) { t["generations"][0]["piSessionFile"] = "/tmp/x.jsonl"; },
       "Solvan reconciliation Pi session file is unavailable.", "solvan_append_delivery_session_invalid"},
      {"a later entry with the same number is not consulted",
       [this](ordered_json& t) {
         // The appended entry is ready and has the same number as the retired first one. Both
         // lookups must stop at the first match, so the usable second entry does not rescue the
         // answer.
         ordered_json second = ready_generation();
         t["generations"][0]["status"] = "retired";
         t["generations"].push_back(second);
       },
       "Conversation thread's active generation is not ready.", "solvan_append_delivery_authority_mismatch"},
  };
  // Copied before any change runs and put back at the start of each pass; otherwise the edits
  // would pile up and a row would be judged on the damage of the rows before it.
  const ordered_json stored = thread;
  for (const ThreadChange& c : changes) {
    SCOPED_TRACE(c.name);
    thread = stored;
    c.change(thread);
    EXPECT_EQ(active_error(), c.active);
    EXPECT_EQ(journal_error(record()), c.journal);
  }
}

TEST_F(SessionLookups, JournalRecordGivesTheBranchOfAnyRecordedGeneration) {
  const std::string older_file = (state / "pi-sessions" / "older.jsonl").string();
  const std::string older_text =
      testing::SessionBuilder("pi-session-0").user("u1", "Hello").assistant("a1", "Hi.").text();
  testing::write_file(older_file, older_text);
  // Generation 0 goes behind generation 1 in the array, so it is found by its number and not by
  // its position. It is inactive, which a journal record may still refer to.
  ordered_json older = ready_generation(0);
  older["status"] = "inactive";
  older["piSessionId"] = "pi-session-0";
  older["piSessionFile"] = older_file;
  thread["generations"].push_back(older);
  save_thread();

  TurnJournalRecord r = record(0);
  // The record must name the session that generation 0 holds. With the fixture's id left in place
  // it would be refused as an authority mismatch, as the pi-session-9 record below is.
  r.authority.pi_session_id = "pi-session-0";
  Result<PiSessionBranch> got = pi_session_for_journal_record_at(state, pi_sessions, RuntimeChannel::User, r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->session_file, older_file);
  // Finding the session and projecting its branch are separate results, so both are checked before
  // the entries are read.
  ASSERT_TRUE(got->branch.ok()) << got->branch.error();
  Result<std::vector<PiBranchEntry>> whole = project_active_pi_branch_texts(older_text);
  // The size is asserted before the loop indexes the branch: u1 and a1, without the header.
  ASSERT_EQ(got->branch->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*got->branch)[i].id, (*whole)[i].id);
    EXPECT_EQ((*got->branch)[i].visible_text, (*whole)[i].visible_text);
  }

  // The thread holds generations 1 and 0 only, so number 2 matches nothing.
  EXPECT_EQ(journal_error(record(2)), "solvan_append_delivery_generation_missing");
  TurnJournalRecord other_session = record();
  other_session.authority.pi_session_id = "pi-session-9";
  EXPECT_EQ(journal_error(other_session), "solvan_append_delivery_authority_mismatch");
  // A journey id with a slash gives the same code as a thread document that is gone.
  TurnJournalRecord bad_journey = record();
  bad_journey.authority.journey_id = "a/b";
  EXPECT_EQ(journal_error(bad_journey), "solvan_append_delivery_authority_missing");
}

// A session that reads but is malformed is found, its branch failing with
// the projection's error; one that cannot be read as UTF-8 is unavailable.
TEST_F(SessionLookups, JournalRecordTellsAMalformedSessionFromAnUnreadableOne) {
  // The line is sound JSON, but its parent "gone" is the id of no entry, so the failure belongs to
  // the branch and not to the lookup.
  testing::write_file(session_file, testing::session_header(session_id) + "{\"id\":\"a\",\"parentId\":\"gone\"}\n");
  save_thread();
  Result<PiSessionBranch> got = pi_session_for_journal_record_at(state, pi_sessions, RuntimeChannel::User, record());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->branch.ok() ? std::string("ok") : got->branch.error(), kPiAncestryMissingParent);
}

TEST_F(SessionLookups, JournalRecordRefusesUnreadableText) {
  // The byte E9 opens a three-byte sequence in UTF-8, and the quote after it cannot continue one,
  // so the text as a whole is not UTF-8.
  testing::write_file(session_file, testing::session_header(session_id) + "{\"id\":\"caf\xE9\"}\n");
  EXPECT_EQ(journal_error(record()), "solvan_append_delivery_session_unavailable");
}

TEST_F(SessionLookups, ThreadAuthorityFailureDropsItsText) {
  // The lookups are called directly from here on, because active_error and journal_error would
  // save the thread again and bring the document back.
  fs::remove(thread_document());
  Result<PiSessionOfGeneration> got =
      pi_session_for_active_generation_at(state, pi_sessions, RuntimeChannel::User, journey_id, thread_id);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Conversation thread authority is unavailable.");
  EXPECT_EQ(pi_session_for_journal_record_at(state, pi_sessions, RuntimeChannel::User, record()).error(),
            "solvan_append_delivery_authority_missing");
}

}  // namespace
}  // namespace quillmar
