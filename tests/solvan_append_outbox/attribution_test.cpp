// Which exchange of a Pi session belongs to a stale open journal record.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_append_outbox/delivery_debt.h"
#include "solvan_append_outbox/turn_exchange.h"

namespace quillmar::testing {
namespace {

// The open record "run-1", created at 03:05:00.000Z.
TurnJournalRecord open_record(const std::string& run = "run-1",
                              const std::string& created = "2026-01-02T03:05:00.000Z") {
  // Starts from a completed record and takes the ending away. The evidence has to go too: it names
  // a user entry, and a record that names one claims it.
  TurnJournalRecord r = completed_record();
  r.authority.run_id = run;
  r.authority.turn_id = "turn-" + run;
  r.phase = TurnPhase::Running;
  r.terminal_outcome.reset();
  r.terminal_evidence.reset();
  r.created_at = created;
  return r;
}

PiBranchEntry user(const std::string& id, const std::string& at, const std::string& text = "Hello") {
  PiBranchEntry e;
  e.id = id;
  e.entry_type = "message";
  e.role = "user";
  e.visible_text = text;
  e.timestamp = at;
  return e;
}
// Differs from user() in role and text, so a case can show that only user entries are candidates.
PiBranchEntry assistant(const std::string& id, const std::string& at) {
  PiBranchEntry e = user(id, at, "Hi.");
  e.role = "assistant";
  return e;
}
// started_at is the same in all turns, even where `committed` is earlier. The cases vary the
// commit time and the user entry, which are what the window is tested on.
DedicatedPiTranscriptTurn turn(const std::string& user_id, const std::string& committed) {
  DedicatedPiTranscriptTurn t;
  t.user_entry_id = user_id;
  t.assistant_entry_id = user_id + "-answer";
  t.assistant_text = "Hi.";
  t.entry_count = 2;
  t.started_at = "2026-01-02T03:05:01.000Z";
  t.committed_at = committed;
  return t;
}

// `branch` and `turns` are given separately because an entry may have no finished turn; such a row
// lists the user message with no turn for it.
struct Case {
  const char* what;
  std::vector<TurnJournalRecord> others;  // besides the open record
  std::vector<PiBranchEntry> branch;
  std::vector<DedicatedPiTranscriptTurn> turns;
  std::string want;  // a user entry id, "none", or the code
};

// The window runs from the record's creation up to, but not including, the creation of the next
// sibling. An entry at 03:06:00.000 belongs to the sibling. The answer may still be committed at
// that very instant, but at 03:06:00.001 the exchange crosses the bound and is refused.
TEST(StaleAttribution, TheWindowAndTheClaimsDecide) {
  const std::string t0 = "2026-01-02T03:05:00.000Z";  // the open record's creation
  const std::string t1 = "2026-01-02T03:06:00.000Z";  // a later sibling's
  TurnJournalRecord later = open_record("run-2", t1);
  // A minute older than the open record, so it sets no upper bound; it matters only because its
  // evidence claims "u-claimed".
  TurnJournalRecord claimer = completed_record();
  claimer.authority.run_id = "run-0";
  claimer.created_at = "2026-01-02T03:04:00.000Z";
  claimer.terminal_evidence->pi_execution->user_entry_id = "u-claimed";
  // Created at 03:05:30, before the entry at 03:05:40 in its case. If it counted as a sibling, it
  // would close the window too early, and its claim would take "u1" away.
  TurnJournalRecord other_generation = open_record("run-9", "2026-01-02T03:05:30.000Z");
  other_generation.authority.generation = 2;
  other_generation.terminal_evidence = completed_record().terminal_evidence;
  other_generation.terminal_evidence->pi_execution->user_entry_id = "u1";
  TurnJournalRecord other_session = open_record("run-8", "2026-01-02T03:05:30.000Z");
  other_session.authority.pi_session_id = "session-2";
  // A time that can't be parsed can't be placed before or after the open record, so the whole
  // attribution is refused and not guessed.
  TurnJournalRecord broken_older = open_record("run-7", "yesterday");

  // Candidates are user entries inside the window with visible text and no claim. One candidate
  // with a turn is the answer, and two are ambiguous. With none, or with one that has no turn, a
  // later sibling gives "none", as the session has moved on; without a sibling it is an error. The
  // offset row is the same instant as createdAt: 05:05 at +02:00 is 03:05 UTC.
  const std::vector<Case> cases = {
      {"an entry at createdAt with its turn", {}, {user("u1", t0), assistant("a1", t0)}, {turn("u1", t0)}, "u1"},
      {"an entry at the successor bound", {later}, {user("u1", t1)}, {turn("u1", t1)}, "none"},
      {"committed at the bound", {later}, {user("u1", t0)}, {turn("u1", t1)}, "u1"},
      {"committed a millisecond later",
       {later},
       {user("u1", t0)},
       {turn("u1", "2026-01-02T03:06:00.001Z")},
       std::string(kRecoveryFrontierMismatch)},
      {"the same instant in another offset",
       {},
       {user("u1", "2026-01-02T05:05:00.000+02:00")},
       {turn("u1", "2026-01-02T05:05:09.000+02:00")},
       "u1"},
      {"an entry a millisecond early",
       {},
       {user("u1", "2026-01-02T03:04:59.999Z")},
       {},
       std::string(kRecoveryRequestMissing)},
      {"two unclaimed entries",
       {},
       {user("u1", t0), user("u2", t0)},
       {turn("u1", t0)},
       std::string(kRecoveryAmbiguous)},
      {"claimed and blank entries passed over",
       {claimer},
       {user("u-claimed", t0), user("u-blank", t0, " \n\t"), user("u1", t0)},
       {turn("u1", t0)},
       "u1"},
      {"only a claimed entry, a later sibling", {claimer, later}, {user("u-claimed", t0)}, {}, "none"},
      {"only a claimed entry, no later sibling",
       {claimer},
       {user("u-claimed", t0)},
       {},
       std::string(kRecoveryRequestMissing)},
      {"other generations and sessions neither claim nor bound",
       {other_generation, other_session},
       {user("u1", "2026-01-02T03:05:40.000Z")},
       {turn("u1", "2026-01-02T03:05:45.000Z")},
       "u1"},
      {"an unparsable older sibling",
       {broken_older},
       {user("u1", t0)},
       {turn("u1", t0)},
       std::string(kRecoveryTimestampInvalid)},
      {"an unparsable assistant or claimed entry does not matter",
       {claimer},
       {user("u-claimed", "no time"), assistant("a0", "no time"), user("u1", t0)},
       {turn("u1", t0)},
       "u1"},
      {"an unparsable candidate", {}, {user("u1", "no time")}, {}, std::string(kRecoveryTimestampInvalid)},
      {"the user message only, a later turn", {later}, {user("u1", t0)}, {}, "none"},
      {"the user message only, nothing after it", {}, {user("u1", t0)}, {}, std::string(kRecoveryRequestOpen)},
      {"nothing after createdAt, a later sibling", {later}, {}, {}, "none"},
      {"nothing after createdAt, the newest record", {}, {}, {}, std::string(kRecoveryRequestMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TurnJournalRecord open = open_record();
    std::vector<TurnJournalRecord> records = c.others;
    // The open record is itself in the list, as in a journal, and must not be taken for its own
    // successor; that would leave an empty window.
    records.insert(records.begin(), open);
    Result<std::optional<DedicatedPiTranscriptTurn>> found =
        attribute_stale_pi_record(open, records, c.branch, c.turns);
    // Three outcomes become one string: an error code, the user entry of the turn found, or "none"
    // for a success without a turn.
    const std::string got = !found ? found.error() : (*found ? (*found)->user_entry_id : "none");
    EXPECT_EQ(got, c.want);
  }
  // The branch is empty, which for a readable createdAt would give kRecoveryRequestMissing. The
  // timestamp code shows that the record's own time is judged first.
  TurnJournalRecord broken = open_record("run-1", "not a time");
  EXPECT_EQ(attribute_stale_pi_record(broken, {broken}, {}, {}).error(), kRecoveryTimestampInvalid);
}

}  // namespace
}  // namespace quillmar::testing
