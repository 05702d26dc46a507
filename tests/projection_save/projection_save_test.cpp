/*
 * Saves conversation projections and compares both the result text and the exact bytes on disk.
 * Payloads are built from a run's identity, a range of messages and a list of turns, and most go
 * through the app's command table. A first payload, or one that extends the stored one, is kept
 * verbatim; one that carries only a later window of messages is merged with the stored file and
 * written compact with sorted keys. One file carries the state from step to step within a test, so
 * the order of the saves matters. The admitted_pre_frontier mode also needs the turn's journal
 * record to be running, which has to be arranged before the save.
 */
#include "projection_save/projection_save.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/kill_during.h"
#include "conversation_projection/projection_authority.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_fixture.h"
#include "conversation_projection/projection_load.h"
#include "conversation_projection/projection_merge.h"
#include "gtest/gtest.h"
#include "main/app_calls.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "pi_worker/turn_fixture.h"
#include "support/fault_injection.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::committed_receipt;
using testing::messages_between;
using testing::pending_receipt;
using testing::projection_of;
using testing::turn_of;

// Takes the place of the outbox check in a save request. It ignores its arguments and returns a
// default Status, which the save takes as agreement, so no item has to be put in the outbox first.
Status outbox_answers_yes(SolvanAppendOutboxState&, BoundHome&, const RunAuthority&, std::string_view,
                          std::string_view) {
  return {};
}

// Ties the runs of a test to one journey and thread, and offers the ways to reach the stored file:
// through the command, through the save function itself, or by writing straight to disk.
class ProjectionSave : public testing::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    // The base authority has to exist before the thread document is written from it, and before a
    // test calls run(), which copies its identity.
    base = authority("base");
    write_thread_document(base);
  }

  // Turn `n` of the Journey's own thread, generation 1.
  RunAuthority run(int n) {
    // The run starts with the ids of turn `n`, then takes the journey, thread, session,
    // conversation and activation time from `base`, so that different turns belong to the same
    // thread.
    RunAuthority a = testing::run_of_turn(n, base.pi_session_file);
    a.journey_id = base.journey_id;
    a.thread_id = a.harness_conversation_id = base.thread_id;
    a.pi_session_id = base.pi_session_id;
    a.solvan_conversation_id = base.solvan_conversation_id;
    a.activation_receipt_activated_at = base.activation_receipt_activated_at;
    // Computed last, because it is derived from the fields set above; a later change to one of
    // them needs the correlation changed as well, as LocksAndFaults does for the generation.
    a.correlation = testing::matching_correlation(a);
    return a;
  }
  // `turn` chooses only the run whose identity the document carries; the turns listed in it come
  // from `turns`, so the two can be made to disagree.
  ordered_json projection(int turn, const ordered_json& messages, const ordered_json& turns) {
    return projection_of(run(turn), messages, turns);
  }
  // Where generation 1 of the journey's own thread is stored. A save for a thread id that is not
  // known goes to a folder under "threads" instead.
  fs::path target() { return state / "dedicated-journey-conversations" / "journey-1" / "generation-1.json"; }
  std::string stored() { return testing::read_text(target()); }
  // Writes the file without going through the command, so the store is not told of the change. The
  // folder is created here because a test may call this before any save has been made.
  void store(const ordered_json& p) {
    fs::create_directories(target().parent_path());
    testing::write_file(target(), p.dump());
  }

  // Runs the save by its command name, as a caller of the app would. Keys in `extra` are added
  // last and replace equal names, and with the default empty `extra` no mode is sent at all.
  Result<ordered_json> save(const std::string& payload, const json& extra = json::object(), uint64_t generation = 1) {
    json args{{"journeyId", "journey-1"}, {"generation", generation}, {"payload", payload}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return run_command(*app, *find_command("save_dedicated_journey_conversation"), args);
  }
  // Folds success and failure into one string, so a single comparison covers both: a successful
  // save gives "null", a failed one its error text.
  static std::string text(const Result<ordered_json>& r) { return r.ok() ? r->dump() : r.error(); }
  static json turn_args(const RunAuthority& a, const std::string& mode) {
    return {{"mode", mode}, {"runAuthority", testing::run_authority_json(a)}};
  }

  // Puts the run's turn in the journal, and with `running` moves it one phase further. The ASSERTs
  // end only this helper, not the calling test, so a test goes on after a failure here.
  void admit(const RunAuthority& a, bool running) {
    Result<TurnJournalRecord> admitted = testing::admit_journal(*app, journal_authority(a));
    ASSERT_TRUE(admitted.ok()) << admitted.error();
    if (!running) return;
    BoundHome home = app->bound_home();
    Result<fs::path> path = turn_journal_path(home, a.journey_id);
    TurnTransitionRequest request;
    // The transition names the revision and phase it expects to find, so it uses the revision that
    // the admission has just returned.
    request.expected_revision = admitted->revision;
    request.expected_phase = TurnPhase::Admitted;
    request.next_phase = TurnPhase::Running;
    request.receipt_id = "running-" + a.run_id;
    Result<TurnJournalRecord> moved = transition_turn_with_policy(*path, journal_authority(a), request, false);
    ASSERT_TRUE(moved.ok()) << moved.error();
  }

  // The save of the post-frontier mode through an outbox that agrees.
  Status post_frontier(const ordered_json& payload, const RunAuthority& a) {
    BoundHome home = app->bound_home();
    ManagedStates& states = app->states();
    ProjectionSaveRequest request{.journey_id = "journey-1",
                                  .generation = 1,
                                  .payload = payload.dump(1),
                                  .mode = std::string(kSaveModePostFrontier),
                                  .run_authority = a,
                                  .outbox_item_id = a.turn_id,
                                  .outbox_conversation_id = a.solvan_conversation_id};
    return save_dedicated_journey_conversation(
        {states.journey_projection_persistence, states.solvan_append_outbox, home, outbox_answers_yes}, request);
  }

  // The identity shared by the runs of a test; filled in SetUp and only read afterwards.
  RunAuthority base;
};

// Goes through the refused combinations of mode, run authority and outbox ids with one payload
// that is valid in itself, so the difference in outcome comes from the extra arguments. The last
// save sends none of them and succeeds.
TEST_F(ProjectionSave, TheModes) {
  const RunAuthority a = run(1);
  const std::string payload = projection(1, messages_between(1, 2), ordered_json::array({turn_of(1)})).dump();
  const std::string mode_invalid(kProjectionModeInvalid), missing(kProjectionAuthorityMissing),
      mismatch(kProjectionAuthorityMismatch);
  struct Case {
    const char* name;
    json extra;
    std::string expected;  // "" for success; a trailing "…" for a prefix
  };
  // Modes are matched exactly: a capital letter or a leading space is enough for a refusal.
  // Lifecycle, named or absent, also refuses a run authority, while the other modes require one.
  const Case cases[] = {
      {"Lifecycle", {{"mode", "Lifecycle"}}, mode_invalid},
      {" lifecycle", {{"mode", " lifecycle"}}, mode_invalid},
      {"lifecycle with a run authority", turn_args(a, "lifecycle"), mode_invalid},
      {"lifecycle with an outbox item", {{"mode", "lifecycle"}, {"outboxItemId", "turn-1"}}, mode_invalid},
      {"absent with a run authority", {{"runAuthority", testing::run_authority_json(a)}}, mode_invalid},
      {"another mode", {{"mode", "later"}}, mode_invalid},
      {"admitted without a run", {{"mode", "admitted_pre_frontier"}}, missing},
      {"admitted with outbox ids",
       {{"mode", "admitted_pre_frontier"},
        {"runAuthority", testing::run_authority_json(a)},
        {"outboxItemId", "turn-1"}},
       mismatch},
      {"admitted, the journal record only admitted", turn_args(a, "admitted_pre_frontier"),
       "turn_journal_agent_start_not_running"},
      {"active without a run", {{"mode", "active_pre_frontier"}}, missing},
      {"active before any save", turn_args(a, "active_pre_frontier"), "Could not read staged turn authority: …"},
      {"post-frontier without the outbox item", turn_args(a, "generation_scoped_post_frontier"), missing},
      {"post-frontier, no such item in the outbox",
       {{"mode", "generation_scoped_post_frontier"},
        {"runAuthority", testing::run_authority_json(a)},
        {"outboxItemId", "turn-1"},
        {"outboxConversationId", a.solvan_conversation_id}},
       "solvan_append_item_missing"},
  };
  // Left at admitted on purpose: the admitted_pre_frontier case with a complete run then gets as
  // far as the journal and fails there on the phase.
  admit(a, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ordered_json> saved = save(payload, c.extra);
    const std::string got = saved.ok() ? "" : saved.error();
    // The ellipsis takes more than one byte in UTF-8 (three), so its length is measured instead of
    // cutting one character off the expected text.
    if (c.expected.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - std::string("…").size()))) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // Checked after each case, so a refused save that still wrote something is reported under its
    // own name. The case "active before any save" also relies on there being no file yet.
    EXPECT_FALSE(fs::exists(target()));
  }
  EXPECT_EQ(text(save(payload)), "null") << "an absent mode is lifecycle";
  EXPECT_EQ(stored(), payload);
}

// Takes one valid payload and spoils one part of its identity at a time. A payload without the
// thread id counts as missing authority, while one without the activation time counts as a
// mismatch.
TEST_F(ProjectionSave, PayloadIdentity) {
  ordered_json p = projection(1, messages_between(1, 2), ordered_json::array({turn_of(1)}));
  EXPECT_EQ(text(save("{")), kProjectionInvalid);
  ordered_json no_thread = p;
  no_thread["conversation"]["liveIdentity"].erase("harnessConversationId");
  EXPECT_EQ(text(save(no_thread.dump())), kProjectionAuthorityMissing);
  // The payload was built for generation 1 while the command asks for generation 2.
  EXPECT_EQ(text(save(p.dump(), json::object(), 2)), kProjectionAuthorityMismatch) << "another generation";
  ordered_json no_activation = p;
  no_activation["conversation"]["liveIdentity"].erase("activationReceiptActivatedAt");
  EXPECT_EQ(text(save(no_activation.dump())), kProjectionAuthorityMismatch);

  // A lifecycle save of a thread nobody knows gets its own folder.
  ordered_json unknown = p;
  unknown["conversation"]["liveIdentity"]["harnessConversationId"] = "thread-unknown";
  ASSERT_EQ(text(save(unknown.dump())), "null");
  EXPECT_EQ(testing::read_text(state / "dedicated-journey-conversations" / "journey-1" / "threads" / "thread-unknown" /
                               "generation-1.json"),
            unknown.dump());
}

// Follows one turn from its first save to an extending one, then tries a second turn against a
// stored file that does not list it.
TEST_F(ProjectionSave, TurnModesAgainstTheJournalAndTheStagedProjection) {
  const RunAuthority a = run(1);
  admit(a, true);
  // The first save of the turn keeps the page's bytes, whatever their spacing.
  const std::string odd =
      "{ \"conversation\" :" +
      projection(1, messages_between(1, 2), ordered_json::array({turn_of(1)}))["conversation"].dump(3) +
      ",\"schemaVersion\":\"1.0.0\"}";
  // The odd payload has "conversation" ahead of "schemaVersion" and an indent of 3, so parsing it
  // and writing it out again in the compact sorted form would show in the comparison below.
  ASSERT_EQ(text(save(odd, turn_args(a, "admitted_pre_frontier"))), "null");
  EXPECT_EQ(stored(), odd);

  // Messages 1 to 3 contain the stored 1 to 2 and the turn is the same, so nothing has to be
  // merged in and the indent of 2 survives.
  const std::string settled = projection(1, messages_between(1, 3), ordered_json::array({turn_of(1)})).dump(2);
  ASSERT_EQ(text(save(settled, turn_args(a, "active_pre_frontier"))), "null");
  EXPECT_EQ(stored(), settled) << "an extending payload is stored verbatim";

  // The stored projection must be the turn's current one too.
  const RunAuthority b = run(2);
  // The stored file is set back to one that lists turn 1 only. The payload below does list turn 2,
  // so the refusal comes from the stored side.
  store(projection(1, messages_between(1, 3), ordered_json::array({turn_of(1)})));
  EXPECT_EQ(text(save(projection(2, messages_between(1, 4), {turn_of(1), turn_of(2)}).dump(),
                      turn_args(b, "active_pre_frontier"))),
            "Staged reconciliation does not contain the correlated turn.")
      << "the run authority check comes first";
}

// The steps build on one file: each save is judged against what the one before it left, so they
// cannot be reordered.
TEST_F(ProjectionSave, StoredBytes) {
  const std::string odd =
      "{\"schemaVersion\":\"1.0.0\",   \"conversation\":" +
      projection(1, messages_between(1, 10), ordered_json::array({turn_of(1, committed_receipt(1))}))["conversation"]
          .dump() +
      "}";
  ASSERT_EQ(text(save(odd)), "null");
  EXPECT_EQ(stored(), odd);

  // A window of the later messages: the older ones are put back, compact.
  ASSERT_EQ(
      text(save(
          projection(1, messages_between(6, 12), ordered_json::array({turn_of(1, committed_receipt(1))})).dump(2))),
      "null");
  // The file holds messages 1 to 10 and the page sends 6 to 12. Messages 1 to 5 come from the file
  // and 6 to 12 from the page, which makes 1 to 12.
  ordered_json expected =
      projection(1, messages_between(1, 12), ordered_json::array({turn_of(1, committed_receipt(1))}));
  expected.erase("savedAt");
  expected["savedAt"] = "2026-01-03T00:00:00Z";
  EXPECT_EQ(stored(), write_compact(sorted_keys(expected)));

  // No messages at all: every stored one.
  ASSERT_EQ(
      text(save(projection(1, ordered_json::array(), ordered_json::array({turn_of(1, committed_receipt(1))})).dump())),
      "null");
  // An empty message list does not clear the conversation. The comparison is by value, because
  // only the messages matter here and not their formatting.
  EXPECT_TRUE(json_values_equal(ordered_json::parse(stored())["conversation"]["messages"], messages_between(1, 12)));

  // A turn still pending in the page keeps the stored committed receipt.
  ASSERT_EQ(
      text(save(projection(1, messages_between(1, 12), ordered_json::array({turn_of(1, pending_receipt())})).dump())),
      "null");
  // The page says pending where the file says committed; a receipt does not go back from committed
  // to pending.
  EXPECT_TRUE(json_values_equal(ordered_json::parse(stored())["conversation"]["reconciliation"]["turns"][0]["solvan"],
                                committed_receipt(1)));

  // Dropping a stored turn changes nothing on disk.
  struct stat before;
  // Equal bytes alone would not reveal a rewrite with the same content. A file replaced by a new
  // one would normally get another inode, and one rewritten in place another modification time, so
  // both are compared as well.
  ASSERT_EQ(::stat(target().c_str(), &before), 0);
  const std::string kept = stored();
  EXPECT_EQ(text(save(projection(1, messages_between(1, 12), ordered_json::array()).dump())),
            kProjectionTurnRegression);
  struct stat after;
  ASSERT_EQ(::stat(target().c_str(), &after), 0);
  EXPECT_EQ(stored(), kept);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The numbers are chosen so that merging with a stale copy would leave a gap in the messages, both
// after a verbatim save and after a merged one.
TEST_F(ProjectionSave, AStoredFileChangedBehindTheStoreIsReadAgain) {
  const ordered_json turns = ordered_json::array({turn_of(1, committed_receipt(1))});
  ASSERT_EQ(text(save(projection(1, messages_between(1, 10), turns).dump())), "null");
  // Rewritten by someone else after the save the store keeps.
  store(projection(1, messages_between(1, 20), turns));
  // The disk holds 1 to 20 and the page 16 to 22, giving 1 to 22. Merged with the kept 1 to 10
  // instead, messages 11 to 15 would be lost.
  ASSERT_EQ(text(save(projection(1, messages_between(16, 22), turns).dump(2))), "null");
  EXPECT_TRUE(json_values_equal(ordered_json::parse(stored())["conversation"]["messages"], messages_between(1, 22)));
  // And again, after the merged document the store wrote itself.
  store(projection(1, messages_between(1, 30), turns));
  // The store last wrote 1 to 22 and the disk now holds 1 to 30. With the page's 25 to 31, a stale
  // copy would lose messages 23 and 24.
  ASSERT_EQ(text(save(projection(1, messages_between(25, 31), turns).dump(2))), "null");
  EXPECT_TRUE(json_values_equal(ordered_json::parse(stored())["conversation"]["messages"], messages_between(1, 31)));
}

// Covers the three states a delivered receipt can meet: no stored file, a stored turn that is
// still pending, and a stored turn that already has the receipt.
TEST_F(ProjectionSave, PostFrontierStoresTheMergedReceipt) {
  const RunAuthority a = run(2);
  ordered_json page = projection(2, messages_between(1, 4), {turn_of(1), turn_of(2, committed_receipt(2))});
  page["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {{"conversationId", a.solvan_conversation_id},
                                                                     {"lastMessageId", a.harness_assistant_message_id},
                                                                     {"messageCount", 4}};
  ASSERT_TRUE(post_frontier(page, a).ok());
  EXPECT_EQ(stored(), page.dump(1)) << "the first save keeps the page's bytes";

  ordered_json stored_doc = projection(2, messages_between(1, 4), {turn_of(1), turn_of(2, pending_receipt())});
  stored_doc["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
      {"conversationId", a.solvan_conversation_id}, {"lastMessageId", "message-assistant-1"}, {"messageCount", 10}};
  store(stored_doc);
  ASSERT_TRUE(post_frontier(page, a).ok());
  ordered_json merged = ordered_json::parse(stored());
  // The count continues from the stored checkpoint, 10 + 2 = 12, and is not taken from the page,
  // which says 4.
  EXPECT_EQ(merged["conversation"]["reconciliation"]["checkpoints"]["solvan"]["messageCount"], 12);
  EXPECT_TRUE(json_values_equal(merged["conversation"]["reconciliation"]["turns"][1]["solvan"], committed_receipt(2)));
  const std::string once = stored();
  // Turn 2 is already committed in the file by now, so the count must stay at 12 and not rise to
  // 14.
  ASSERT_TRUE(post_frontier(page, a).ok());
  EXPECT_EQ(stored(), once) << "a replay stores the stored document again";
  EXPECT_EQ(once, write_compact(sorted_keys(merged)));
}

// The same saves made twice from nothing: with the copies the store keeps
// of what it read, wrote and was sent, and with every copy forgotten before
// each step, so that each text is read whole. Each step stores the same
// bytes both times.
TEST_F(ProjectionSave, KeptCopiesStoreTheBytesOfAWholeReading) {
  const RunAuthority a = run(3);
  // m<from>..m<to> and turns 1..<turns>, receipts committed but the last,
  // which is `last`; message `changed` reads "TEXT of ..." (same length).
  auto page = [&](int from, int to, int turns, const ordered_json& last, int changed = 0) {
    ordered_json messages = messages_between(from, to);
    for (ordered_json& m : messages) {
      if (m["id"] == "m" + std::to_string(changed)) m["content"] = "TEXT of m" + std::to_string(changed);
    }
    ordered_json list = ordered_json::array();
    // For example, page(1, 10, 2, pending) lists turn 1 as committed and turn 2 as pending.
    for (int t = 1; t <= turns; ++t) list.push_back(turn_of(t, t < turns ? committed_receipt(t) : last));
    ordered_json p = projection(3, messages, list);
    p["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
        {"conversationId", a.solvan_conversation_id}, {"lastMessageId", "message-assistant-2"}, {"messageCount", 4}};
    return p;
  };
  const ordered_json pending = pending_receipt();
  // The page as it stands once turn 3 is delivered: its receipt is committed, and the checkpoint
  // names that run's assistant message in place of the earlier one.
  ordered_json delivered = page(1, 12, 3, committed_receipt(3));
  delivered["conversation"]["reconciliation"]["checkpoints"]["solvan"]["lastMessageId"] =
      a.harness_assistant_message_id;
  // Save goes through the command and Behind writes the file directly. Receipt goes through
  // post_frontier, which sends the parsed text again with an indent of 1, so the spacing of the
  // step's text does not reach the store.
  enum class Kind { Save, Behind, Receipt };
  struct Step {
    Kind kind;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* holds;  // in the last stored bytes
  };
  // Two of the `holds` texts depend on the merge. "TEXT of m3" lies outside the window 6 to 14, so
  // it can only come from the file as changed on disk. "messageCount":6 is the stored 4 plus 2 for
  // the delivered receipt.
  const Case cases[] = {
      {"an appended turn",
       {{Kind::Save, page(1, 10, 2, pending).dump(2)}, {Kind::Save, page(1, 12, 3, pending).dump(2)}},
       "m12"},
      {"the last turn changed (its receipt still pending in the page)",
       {{Kind::Save, page(1, 12, 3, committed_receipt(3)).dump(2)}, {Kind::Save, page(1, 12, 3, pending, 12).dump(2)}},
       "TEXT of m12"},
      {"a window payload",
       {{Kind::Save, page(1, 12, 3, pending).dump(2)}, {Kind::Save, page(6, 14, 4, pending).dump(2)}},
       "m14"},
      {"the file changed behind the kept copy",
       {{Kind::Save, page(1, 12, 3, pending).dump(2)},
        {Kind::Behind, page(1, 12, 3, pending, 3).dump(2)},
        {Kind::Save, page(6, 14, 4, pending).dump(2)}},
       "TEXT of m3"},
      {"the receipt after the frontier",
       {{Kind::Save, page(1, 12, 3, pending).dump(2)}, {Kind::Receipt, delivered.dump(2)}},
       "\"messageCount\":6"},
      {"windows in a row, each read against the one before",
       {{Kind::Save, page(1, 12, 3, pending).dump(2)},
        {Kind::Save, page(6, 13, 3, pending).dump(2)},
        {Kind::Save, page(6, 14, 4, pending, 13).dump(2)},
        {Kind::Save, page(8, 14, 4, pending).dump(2)}},
       "m14"},
      {"a save after the receipt's, read against the receipt's payload",
       {{Kind::Save, page(1, 12, 3, pending).dump(2)},
        {Kind::Receipt, delivered.dump(2)},
        {Kind::Save, page(1, 14, 4, pending).dump(2)}},
       "m14"},
      {"the formatting changed between saves",
       {{Kind::Save, page(1, 10, 2, pending).dump(2)},
        {Kind::Save, page(1, 12, 3, pending).dump()},
        {Kind::Save, page(1, 13, 3, pending).dump(2)}},
       "m13"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> bytes[2];
    for (int forgetting = 0; forgetting < 2; ++forgetting) {
      // Both passes begin without a file and without kept copies, so nothing from the pass or case
      // before can influence the bytes.
      fs::remove(target());
      forget_projection_documents();
      for (const Step& step : c.steps) {
        if (forgetting == 1) forget_projection_documents();
        if (step.kind == Kind::Behind) {
          testing::write_file(target(), step.text);
        } else if (step.kind == Kind::Save) {
          ASSERT_EQ(text(save(step.text)), "null") << c.name;
        } else {
          Status saved = post_frontier(ordered_json::parse(step.text), a);
          ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error();
        }
        // Recorded after each step and not just at the end, so a difference that a later step
        // would even out still counts.
        bytes[forgetting].push_back(stored());
      }
    }
    EXPECT_EQ(bytes[0], bytes[1]) << c.name;
    // The two passes could agree and both be wrong, so the final bytes must also contain the text
    // that the case is about.
    EXPECT_NE(bytes[0].back().find(c.holds), std::string::npos) << c.name;
  }
}

// Starts with a save whose projection key and journal key fall on one stripe, then makes saves
// fail through an injected error and through a poisoned lock. Both failures must give the same
// error and leave the stored bytes alone.
TEST_F(ProjectionSave, LocksAndFaults) {
  // Generation 32 of journey-1 takes the journal's own stripe (key 0).
  ASSERT_EQ(JourneyProjectionPersistenceState::stripe_index("journey-1", 32),
            JourneyProjectionPersistenceState::stripe_index("journey-1", 0));
  // The thread document names the generation in three places. All of them are moved to 32, so that
  // it agrees with the run and payload made below.
  fs::path document = state / "journey-threads" / "journey-1.json";
  ordered_json thread_doc = ordered_json::parse(testing::read_text(document));
  thread_doc["thread"]["activeGeneration"] = 32;
  thread_doc["thread"]["generations"][0]["generation"] = 32;
  thread_doc["thread"]["generations"][0]["activationReceipt"]["generation"] = 32;
  testing::write_file(document, thread_doc.dump());
  RunAuthority late = run(1);
  // run() built the correlation for generation 1, so the generation is changed in the run and in
  // its correlation together.
  late.generation = late.correlation.generation = 32;
  admit(late, true);
  ordered_json p32 = projection_of(late, messages_between(1, 2), ordered_json::array({turn_of(1)}));
  EXPECT_EQ(text(save(p32.dump(), turn_args(late, "admitted_pre_frontier"), 32)), "null");
  testing::write_file(document, testing::read_text(document));

  ordered_json p = projection(1, messages_between(1, 2), ordered_json::array({turn_of(1)}));
  ASSERT_EQ(text(save(p.dump())), "null");
  const std::string before = stored();
  {
    // The fault lasts only for this block, so the read of the file after it is not affected. The
    // payload adds message 3, so a save that went through would show in the bytes.
    ScopedFault examine(FaultPoint::Examine, EIO);
    EXPECT_EQ(text(save(projection(1, messages_between(1, 3), ordered_json::array({turn_of(1)})).dump())),
              kProjectionUnavailable);
  }
  EXPECT_EQ(stored(), before);

  // Poisons the stripe that covers generation 1 of this journey. Nothing in the test clears it, so
  // this step has to stay last.
  app->states().journey_projection_persistence.stripe("journey-1", 1).poison();
  EXPECT_EQ(text(save(p.dump())), kProjectionUnavailable);
  EXPECT_EQ(stored(), before);
}

// The stored file and the page each hold one message of 70 MiB. The ids m1 and m2 differ, so a
// merge has to keep both and comes to over 140 MiB.
TEST_F(ProjectionSave, AMergedDocumentPastTheLoadBoundIsRefused) {
  const std::string big(70 * 1024 * 1024, 'x');
  ordered_json held =
      projection(1, ordered_json::array({testing::message_of("m1")}), ordered_json::array({turn_of(1)}));
  held["conversation"]["messages"][0]["content"] = big;
  // Written straight to disk, so the large stored document does not depend on a save being
  // accepted first.
  store(held);
  const std::string before = stored();
  ordered_json page =
      projection(1, ordered_json::array({testing::message_of("m2")}), ordered_json::array({turn_of(1)}));
  page["conversation"]["messages"][0]["content"] = big;
  EXPECT_EQ(text(save(page.dump())), kProjectionInvalid);
  EXPECT_EQ(stored(), before);
}

// Kills a process in the middle of repeated saves. The file must then hold one of the two payloads
// whole; a partly written one would equal neither.
TEST_F(ProjectionSave, AKilledSaveLeavesTheOldOrTheNewProjection) {
  const std::string first = projection(1, messages_between(1, 2), ordered_json::array({turn_of(1)})).dump();
  const std::string second = projection(1, messages_between(1, 3), ordered_json::array({turn_of(1)})).dump();
  ASSERT_EQ(text(save(first)), "null");
  // Different delays let the kill fall at different points of the work. The file is not reset
  // between rounds, so each round starts from what the last one left.
  for (unsigned delay : {0u, 300u, 1500u, 5000u}) {
    // Each child numbers its temporaries from where this process stands, so
    // one write may meet a temporary an earlier child left (and clear it).
    ASSERT_TRUE(testing::kill_during(
        [&](long n) {
          // Even rounds send the longer payload and odd ones the shorter. An unavailable result
          // counts as a normal round, since a write may run into a leftover temporary; other
          // errors end the child's work as a failure.
          Result<ordered_json> saved = save(n % 2 == 0 ? second : first);
          return saved.ok() || saved.error() == kProjectionUnavailable;
        },
        delay));
    const std::string now = stored();
    // On failure only the size is printed, which is enough to tell a cut-off file from a complete
    // one.
    EXPECT_TRUE(now == first || now == second) << now.size();
  }
}

}  // namespace
}  // namespace quillmar
