/*
 * Starts from an authority whose halves agree, breaks one thing at a time, and compares the exact
 * sentence that comes back. Checking goes from memory to disk: first the correlation alone, then
 * the outer authority against its correlation, then the stored thread and session file, and last
 * the staged projection. Each layer is tested for its own refusals and for its place in the order,
 * by input that would fail at two layers or by removing a file that must not matter yet. The
 * fixture holds the thread and projection as JSON members, and a change to either reaches the
 * checks only after the matching save call.
 */
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conversation_authority/thread_authority.h"
#include "conversation_projection/projection_paths.h"
#include "gtest/gtest.h"
#include "journey_ids/journey_ids.h"
#include "pi_session_file/pi_session_file.h"
#include "turn_authority/authority_checks.h"
#include "turn_authority/run_authority_fixture.h"
#include "turn_identity/run_authority.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::RunAuthorityFixture;
using testing::write_json;

// One row of a table: a single change made to a fresh, agreeing authority and the sentence it must
// lead to. Rows are independent of each other, so their order in a table carries no meaning.
struct AuthorityCase {
  std::string name;
  std::function<void(RunAuthority&)> change;
  std::string expected;  // empty: the check passes
};

// Compares the whole sentence rather than just failure, so a check that refuses for the wrong
// reason is caught too. The name is printed with each mismatch because every row of a table fails
// from these same few lines.
void expect_result(const Status& status, const std::string& expected, const std::string& name) {
  if (expected.empty()) {
    EXPECT_TRUE(status.ok()) << name << ": " << status.error();
  } else {
    // The fatal assertion returns from this helper only, not from the test that called it. The
    // caller's loop therefore goes on to its next row after a failure.
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error(), expected) << name;
  }
}

// Adds nothing to the fixture; the class exists because TEST_F takes the suite's name from it.
class CorrelationCheck : public RunAuthorityFixture {};

// Blank covers more than ASCII spaces: a no-break space and an ideographic space count as blank
// too, while " turn " passes because padding around real text is allowed. Generation 0 also
// passes, since this check leaves the number to others.
TEST_F(CorrelationCheck, EachStepFailsWithItsSentence) {
  const std::string mismatch(kCorrelationMismatch);
  const std::vector<AuthorityCase> cases = {
      {"agreeing", [](RunAuthority&) {}, ""},
      {"version 0.1.0", [](RunAuthority& a) { a.correlation.schema_version = "0.1.0"; }, mismatch},
      {"empty conversation id", [](RunAuthority& a) { a.correlation.harness_conversation_id = ""; }, mismatch},
      {"blank turn id", [](RunAuthority& a) { a.correlation.turn_id = "   "; }, mismatch},
      {"no-break space run id", [](RunAuthority& a) { a.correlation.run_id = "\xC2\xA0"; }, mismatch},
      {"tab user message id", [](RunAuthority& a) { a.correlation.harness_user_message_id = "\t\n"; }, mismatch},
      {"ideographic space assistant id",
       [](RunAuthority& a) { a.correlation.harness_assistant_message_id = "\xE3\x80\x80"; }, mismatch},
      {"blank solvan conversation", [](RunAuthority& a) { a.correlation.solvan_conversation_id = " "; }, mismatch},
      {"no thread", [](RunAuthority& a) { a.correlation.thread_id.reset(); }, mismatch},
      {"blank thread", [](RunAuthority& a) { a.correlation.thread_id = "\r"; }, mismatch},
      {"no activation time", [](RunAuthority& a) { a.correlation.activation_receipt_activated_at.reset(); }, mismatch},
      {"blank activation time", [](RunAuthority& a) { a.correlation.activation_receipt_activated_at = " "; }, mismatch},
      {"no solvan conversation", [](RunAuthority& a) { a.correlation.solvan_conversation_id.reset(); }, mismatch},
      {"padded ids are not blank", [](RunAuthority& a) { a.correlation.turn_id = " turn "; }, ""},
      {"generation is not tested", [](RunAuthority& a) { a.correlation.generation = 0; }, ""},
      {"journey id with a dot", [](RunAuthority& a) { a.correlation.journey_id = "a.b"; },
       std::string(kJourneyIdUnsupported)},
      {"empty journey id", [](RunAuthority& a) { a.correlation.journey_id = ""; }, std::string(kJourneyIdUnsupported)},
      {"session id with a slash", [](RunAuthority& a) { a.correlation.pi_session_id = "a/b"; },
       std::string(kSessionIdUnsupported)},
      {"journey id judged before session id",
       [](RunAuthority& a) {
         // Both ids are unacceptable here, the journey for its space and the session for being
         // empty. Only the journey's sentence may come back, which fixes the order of the two
         // validators.
         a.correlation.journey_id = "a b";
         a.correlation.pi_session_id = "";
       },
       std::string(kJourneyIdUnsupported)},
      {"blank step before validators",
       [](RunAuthority& a) {
         // "a.b" alone would give the journey sentence, as an earlier row shows. With the run id
         // empty as well, the general mismatch must win, so blank fields are judged before any
         // id's characters.
         a.correlation.journey_id = "a.b";
         a.correlation.run_id = "";
       },
       mismatch},
  };
  for (const AuthorityCase& c : cases) {
    // A new authority for each row keeps one row's change from reaching the next.
    RunAuthority a = authority();
    c.change(a);
    expect_result(validate_turn_correlation(a.correlation), c.expected, c.name);
  }
}

class RunAuthorityShape : public RunAuthorityFixture {};

// Most rows change one half only, which must give the shape sentence. A correlation that lacks its
// thread, solvan conversation or activation time gets that sentence too, although the correlation
// check alone would call it a mismatch: the halves are compared first. The schema versions are the
// exception, as each is judged by its own half's check.
TEST_F(RunAuthorityShape, EveryTwinMustAgree) {
  const std::string shape(kShapeMismatch);
  const std::vector<AuthorityCase> cases = {
      {"agreeing", [](RunAuthority&) {}, ""},
      {"version", [](RunAuthority& a) { a.schema_version = "0.2.0"; }, shape},
      {"journey", [](RunAuthority& a) { a.journey_id = "journey-2"; }, shape},
      {"run differs in case", [](RunAuthority& a) { a.run_id = "Run-1"; }, shape},
      {"turn", [](RunAuthority& a) { a.turn_id = "turn-2"; }, shape},
      {"thread", [](RunAuthority& a) { a.thread_id = "other"; }, shape},
      {"correlation without thread", [](RunAuthority& a) { a.correlation.thread_id.reset(); }, shape},
      {"conversation", [](RunAuthority& a) { a.harness_conversation_id = "other"; }, shape},
      {"generation", [](RunAuthority& a) { a.generation = 2; }, shape},
      {"session", [](RunAuthority& a) { a.pi_session_id = "pi-session-2"; }, shape},
      {"correlation without solvan", [](RunAuthority& a) { a.correlation.solvan_conversation_id.reset(); }, shape},
      {"solvan", [](RunAuthority& a) { a.solvan_conversation_id = "solvan-2"; }, shape},
      {"correlation without activation", [](RunAuthority& a) { a.correlation.activation_receipt_activated_at.reset(); },
       shape},
      {"activation", [](RunAuthority& a) { a.activation_receipt_activated_at = "2026-01-02T03:04:05.679Z"; }, shape},
      {"user message", [](RunAuthority& a) { a.harness_user_message_id = "m"; }, shape},
      {"assistant message", [](RunAuthority& a) { a.harness_assistant_message_id = "m"; }, shape},
      {"session file of spaces", [](RunAuthority& a) { a.pi_session_file = "   "; }, shape},
      {"empty session file", [](RunAuthority& a) { a.pi_session_file = ""; }, shape},
      {"blank turn in both halves",
       [](RunAuthority& a) {
         // Both halves get the same blank turn, so the comparison finds nothing and the
         // correlation check is what refuses it. Changing one half alone would stop at the shape
         // sentence.
         a.turn_id = "   ";
         a.correlation.turn_id = "   ";
       },
       std::string(kCorrelationMismatch)},
      {"correlation version", [](RunAuthority& a) { a.correlation.schema_version = "0.1.0"; },
       std::string(kCorrelationMismatch)},
      {"dotted journey in both halves",
       [](RunAuthority& a) {
         // Again equal on both sides, to show that the journey validator's own sentence passes
         // through the shape check unaltered.
         a.journey_id = "a.b";
         a.correlation.journey_id = "a.b";
       },
       std::string(kJourneyIdUnsupported)},
      {"conversation differs from thread in both halves",
       [](RunAuthority& a) {
         // Shape compares each field with its twin, not the conversation with the thread, so this
         // passes here. The stored-thread check refuses the same combination in a later test.
         a.harness_conversation_id = "other";
         a.correlation.harness_conversation_id = "other";
       },
       ""},
  };
  for (const AuthorityCase& c : cases) {
    RunAuthority a = authority();
    c.change(a);
    expect_result(validate_run_authority_shape(a), c.expected, c.name);
  }
}

class RunAuthorityPersisted : public RunAuthorityFixture {};

// The counterpart of the authority table for the stored side: the change edits the thread's JSON
// by reference before it is saved, while the authority stays as it was.
struct ThreadCase {
  std::string name;
  std::function<void(ordered_json& thread)> change;
  std::string expected;
};

// Two sentences divide most of these rows. With activeGeneration 2 and no such entry in the list,
// the active generation is missing; when an entry is found but its status, session or times
// disagree, the turn is stale. A stored 1.0 does not match the integer 1, so it counts as missing.
TEST_F(RunAuthorityPersisted, ThreadAuthorityMustNameTheTurnsGeneration) {
  const std::string stale(kGenerationNoLongerActive);
  const std::string missing(kActiveGenerationMissing);
  const std::vector<ThreadCase> cases = {
      {"as stored", [](ordered_json&) {}, ""},
      {"channel not a string counts as user", [](ordered_json& t) { t["runtimeChannel"] = 7; }, ""},
      {"made by the development build", [](ordered_json& t) { t["runtimeChannel"] = "development"; },
       "This conversation belongs to another Quillmar build: it was made by the development build, and this is the "
       "user build."},
      {"status inactive", [](ordered_json& t) { t["generations"][0]["status"] = "inactive"; }, stale},
      {"active generation absent from the list", [](ordered_json& t) { t["activeGeneration"] = 2; }, missing},
      {"empty generations", [](ordered_json& t) { t["generations"] = ordered_json::array(); }, missing},
      {"generations not an array", [](ordered_json& t) { t["generations"] = ordered_json::object(); }, missing},
      {"active generation written as 1.0", [](ordered_json& t) { t["activeGeneration"] = 1.0; }, missing},
      {"two absent generations are equal but not the turn's",
       [](ordered_json& t) {
         // With both keys gone, absent equals absent and the lookup still finds the entry. The
         // refusal must then come from comparing with the turn's own generation, hence stale and
         // not missing.
         t.erase("activeGeneration");
         t["generations"][0].erase("generation");
       },
       stale},
      {"first matching entry decides",
       [this](ordered_json& t) {
         // The inactive copy goes in front of the good entry. If the search went on past the first
         // match, it would reach the active one and pass.
         ordered_json first = ready_generation();
         first["status"] = "inactive";
         t["generations"].insert(t["generations"].begin(), first);
       },
       stale},
      {"no activation receipt", [](ordered_json& t) { t["generations"][0].erase("activationReceipt"); },
       std::string(kActivationReceiptMissing)},
      {"activation receipt not an object", [](ordered_json& t) { t["generations"][0]["activationReceipt"] = "r"; },
       std::string(kActivationReceiptMissing)},
      {"other session id", [](ordered_json& t) { t["generations"][0]["piSessionId"] = "pi-session-2"; }, stale},
      {"other session file", [](ordered_json& t) { t["generations"][0]["piSessionFile"] = "/elsewhere.jsonl"; }, stale},
      {"no solvan conversation", [](ordered_json& t) { t["generations"][0].erase("solvanConversationId"); }, stale},
      {"solvan conversation not a string", [](ordered_json& t) { t["generations"][0]["solvanConversationId"] = 1; },
       stale},
      {"other solvan conversation", [](ordered_json& t) { t["generations"][0]["solvanConversationId"] = "s-2"; },
       stale},
      {"receipt without activation time",
       [](ordered_json& t) { t["generations"][0]["activationReceipt"].erase("activatedAt"); }, stale},
      {"receipt with another activation time",
       [](ordered_json& t) { t["generations"][0]["activationReceipt"]["activatedAt"] = "2026-01-01T00:00:00.000Z"; },
       stale},
      {"other thread id falls to the empty catalog", [](ordered_json& t) { t["threadId"] = "quillmar-thread-x"; },
       "Dedicated child thread authority is missing."},
  };
  const RunAuthority a = authority();
  for (const ThreadCase& c : cases) {
    // The thread is a fixture member that outlives the row, so it is rebuilt each time; otherwise
    // an erased key would stay erased for every later row.
    thread = own_thread();
    c.change(thread);
    save_thread();
    expect_result(validate_persisted_control_plane_authority_at(state, pi_sessions, a, "user"), c.expected, c.name);
  }
}

// A record with no channel counts as made by the user build. The same file is therefore accepted
// for "user" and refused for "development", and the sentence names the user build as its maker.
TEST_F(RunAuthorityPersisted, ThreadWithoutChannelIsRefusedByTheDevelopmentBuild) {
  thread.erase("runtimeChannel");
  save_thread();
  EXPECT_TRUE(pre_admission(authority(), "user").ok());
  Status status = pre_admission(authority(), "development");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(),
            "This conversation belongs to another Quillmar build: it was made by the user build, and this is the "
            "development build.");
}

TEST_F(RunAuthorityPersisted, ConversationOtherThanThreadFailsHere) {
  RunAuthority a = authority();
  // Both halves are changed together so that the shape check still passes. The assertion below
  // confirms it, which leaves the stored thread as the only source of the refusal.
  a.harness_conversation_id = a.correlation.harness_conversation_id = "other-conversation";
  ASSERT_TRUE(validate_run_authority_shape(a).ok());
  Status status = pre_admission(a);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kGenerationNoLongerActive);
}

TEST_F(RunAuthorityPersisted, TurnOfAnotherGenerationNoLongerMatches) {
  RunAuthority a = authority();
  // The thread is left untouched, so its active generation is still found. It is the turn that
  // names another one, which gives the stale sentence and not the missing one.
  a.generation = a.correlation.generation = 2;
  Status status = pre_admission(a);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kGenerationNoLongerActive);
}

// The thread record stays good throughout, so only the session file can cause these failures. A
// file that exists with another session's id in its header and a file that is gone must give
// different sentences.
TEST_F(RunAuthorityPersisted, SessionFileIsCheckedLast) {
  write_session_header(session_file, "pi-session-other");
  Status status = pre_admission(authority());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kSessionHeaderMismatch);

  fs::remove(session_file);
  status = pre_admission(authority());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kSessionFileUnavailable);
}

TEST_F(RunAuthorityPersisted, RunIdLongerThanReceiptsAllowIsRefusedBeforeAnyRead) {
  RunAuthority longest = authority();
  // 139 characters is the longest run id accepted and 140 the first refused. Both halves receive
  // the same id, as unequal ones would fail on shape before their length was looked at.
  longest.run_id = longest.correlation.run_id = std::string(139, 'r');
  EXPECT_TRUE(pre_admission(longest).ok());

  RunAuthority too_long = authority();
  too_long.run_id = too_long.correlation.run_id = std::string(140, 'r');
  fs::remove(thread_document());  // the bound is judged before the thread is looked up
  Status status = pre_admission(too_long);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kRunIdTooLong);

  // The outer run id is still 140 characters long, so this authority breaks both rules at once.
  too_long.correlation.run_id = "run-1";  // a shape failure still comes first
  status = pre_admission(too_long);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kShapeMismatch);
}

class RunAuthorityStaged : public RunAuthorityFixture {};

// Same pattern for the staged projection: one edit to its JSON, then the sentence expected from
// reading it back.
struct ProjectionCase {
  std::string name;
  std::function<void(ordered_json& projection)> change;
  std::string expected;
};

// Refusals follow the nesting: the conversation, its live identity, the identity's values, the
// list of turns, then the turn itself. The generation must be stored as an integer, so 2, 1.0 and
// "1" all fail against 1. Run and turn id must match within one entry; having just one of them
// right counts as a missing turn.
TEST_F(RunAuthorityStaged, ProjectionMustCarryTheLiveIdentityAndTheTurn) {
  const std::string identity(kStagedIdentityMismatch);
  // The return type is spelled out because a lambda would otherwise return a copy, and the rows
  // would then edit a temporary and leave the projection unchanged.
  auto live = [](ordered_json& p) -> ordered_json& { return p["conversation"]["liveIdentity"]; };
  const std::vector<ProjectionCase> cases = {
      {"as staged", [](ordered_json&) {}, ""},
      {"extra keys anywhere",
       [&](ordered_json& p) {
         // Unknown keys are added at four depths, down to the matching turn entry, and must not
         // affect the result.
         p["extra"] = 1;
         p["conversation"]["extra"] = true;
         live(p)["extra"] = "x";
         p["conversation"]["reconciliation"]["turns"][1]["extra"] = ordered_json::array();
       },
       ""},
      {"no conversation", [](ordered_json& p) { p.erase("conversation"); }, std::string(kStagedConversationMissing)},
      {"conversation not an object", [](ordered_json& p) { p["conversation"] = ordered_json::array(); },
       std::string(kStagedConversationMissing)},
      {"no live identity", [](ordered_json& p) { p["conversation"].erase("liveIdentity"); },
       std::string(kStagedLiveIdentityMissing)},
      {"other journey", [&](ordered_json& p) { live(p)["journeyId"] = "journey-2"; }, identity},
      {"journey not a string", [&](ordered_json& p) { live(p)["journeyId"] = 1; }, identity},
      {"other conversation", [&](ordered_json& p) { live(p)["harnessConversationId"] = "x"; }, identity},
      {"other session", [&](ordered_json& p) { live(p)["piSessionId"] = "x"; }, identity},
      {"other session file", [&](ordered_json& p) { live(p)["piSessionFile"] = "/x.jsonl"; }, identity},
      {"generation 2", [&](ordered_json& p) { live(p)["generation"] = 2; }, identity},
      {"generation 1.0", [&](ordered_json& p) { live(p)["generation"] = 1.0; }, identity},
      {"generation as text", [&](ordered_json& p) { live(p)["generation"] = "1"; }, identity},
      {"no activation time", [&](ordered_json& p) { live(p).erase("activationReceiptActivatedAt"); }, identity},
      {"other activation time", [&](ordered_json& p) { live(p)["activationReceiptActivatedAt"] = "x"; }, identity},
      {"no solvan conversation", [&](ordered_json& p) { live(p)["solvanConversationId"] = nullptr; }, identity},
      {"no reconciliation", [](ordered_json& p) { p["conversation"].erase("reconciliation"); },
       std::string(kStagedTurnsMissing)},
      {"turns not an array", [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"] = "t"; },
       std::string(kStagedTurnsMissing)},
      {"no turns", [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"] = ordered_json::array(); },
       std::string(kStagedTurnMissing)},
      {"turn with another run",
       [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"][1]["runId"] = "run-2"; },
       std::string(kStagedTurnMissing)},
      {"run of another turn",
       [](ordered_json& p) { p["conversation"]["reconciliation"]["turns"][1]["turnId"] = "turn-2"; },
       std::string(kStagedTurnMissing)},
  };
  const RunAuthority a = authority();
  for (const ProjectionCase& c : cases) {
    projection = staged_projection();
    c.change(projection);
    save_projection();
    // Each row runs twice, through the projection check alone and through the full check. The
    // earlier layers must let the authority pass and must not replace the projection's sentence
    // with another.
    expect_result(validate_persisted_turn_authority_at(state, a), c.expected, c.name);
    expect_result(staged(a), c.expected, c.name + " (full check)");
  }
}

// Guards against trusting an earlier result for the same path. The run id goes from "run-1" to
// "run-2", so the file's size gives no hint of the change, and the answer must go from pass to
// refusal and back again.
TEST_F(RunAuthorityStaged, ProjectionRewrittenBehindTheCheckIsReadAgain) {
  const RunAuthority a = authority();
  projection = staged_projection();
  save_projection();
  ASSERT_TRUE(validate_persisted_turn_authority_at(state, a).ok());
  // The same length, one byte of the turn's run id other.
  projection["conversation"]["reconciliation"]["turns"][1]["runId"] = "run-2";
  save_projection();
  EXPECT_EQ(validate_persisted_turn_authority_at(state, a).error(), kStagedTurnMissing);
  projection = staged_projection();
  save_projection();
  EXPECT_TRUE(validate_persisted_turn_authority_at(state, a).ok());
}

// Pre-admission must pass without a projection, while the staged check needs one. The system's own
// text for a missing file is kept after the fixed prefix.
TEST_F(RunAuthorityStaged, AdmittedTurnWithoutProjectionCannotBeRead) {
  fs::remove(projection_path());
  ASSERT_TRUE(pre_admission(authority()).ok());
  Status status = staged(authority());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("Could not read staged turn authority: ")) << status.error();
  EXPECT_NE(status.error().find("No such file or directory"), std::string::npos) << status.error();
  EXPECT_EQ(status.error(), "Could not read staged turn authority: No such file or directory");
}

TEST_F(RunAuthorityStaged, ProjectionIsReadOnlyAsABoundedRegularFile) {
  const fs::path real = root / "elsewhere.json";
  // The link's target holds a real projection, so it is the symbolic link that is refused and not
  // the content behind it.
  write_json(real, projection);
  fs::remove(projection_path());
  fs::create_symlink(real, projection_path());
  Status status = staged(authority());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("Could not read staged turn authority: ")) << status.error();

  fs::remove(projection_path());
  save_projection();
  // truncate also lengthens a file, filling the new part with zero bytes, which gives a file one
  // byte over the limit without writing it all out. The prefix must be the one for reading, not
  // parsing, so size is judged before content.
  ASSERT_EQ(::truncate(projection_path().c_str(), static_cast<off_t>(kProjectionMaxBytes + 1)), 0);
  status = staged(authority());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("Could not read staged turn authority: ")) << status.error();
}

TEST_F(RunAuthorityStaged, ProjectionThatIsNotJsonCannotBeParsed) {
  // The file is regular and small, so reading succeeds and the unfinished JSON fails one step
  // later, under a prefix of its own.
  testing::write_file(projection_path(), "{\"conversation\": ");
  Status status = staged(authority());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("Could not parse staged turn authority: ")) << status.error();
}

TEST_F(RunAuthorityStaged, CorrelationWithoutThreadNeverReachesTheFiles) {
  RunAuthority a = authority();
  // Only the correlation loses its thread id. The halves now differ, and the full check stops at
  // shape before it needs the id to find a file.
  a.correlation.thread_id.reset();
  Status status = staged(a);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kShapeMismatch);
  // The direct checks guard their own use of the thread id.
  EXPECT_EQ(validate_persisted_turn_authority_at(state, a).error(), kRunAuthorityNoThread);
  // Called directly, neither check has the shape check in front of it, so an absent thread id must
  // come back as an error from each of them.
  EXPECT_EQ(validate_persisted_control_plane_authority_at(state, pi_sessions, a, "user").error(),
            kRunAuthorityNoThread);
}

}  // namespace
}  // namespace quillmar
