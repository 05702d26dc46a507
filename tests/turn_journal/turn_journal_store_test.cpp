/*
 * Tests the journal on disk: reading it with its bounds and error codes, replacing it through a
 * temporary file, evicting records when it is too long, and surviving a killed process. Reads tell
 * three outcomes apart: an absent journal is empty, a bad one is turn_journal_invalid, and one
 * that can't be examined is turn_journal_unavailable. Writes may change the document they are
 * given, since they set saved_at and evict records, so tests compare the file with the document as
 * it stands after the call. Fault points and hand-made files bring about the failures. Path,
 * stripe and authority rules are checked separately.
 */
#include "turn_journal/turn_journal_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "common/kill_during.h"
#include "gtest/gtest.h"
#include "home_state/home_state.h"
#include "main/app.h"
#include "solvan_home/home_test_fixture.h"
#include "support/fault_injection.h"
#include "turn_journal/journal_fixture.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::record_in;
using testing::write_bytes;
using P = TurnPhase;
using O = TurnTerminalOutcome;

class TurnJournalStore : public testing::JournalFolder {
 protected:
  Result<TurnJournalDocument> read() { return read_turn_journal(path()); }

  // Records of distinct runs in `phase`, created in run order.
  static std::vector<TurnJournalRecord> many(size_t count, P phase, const std::string& prefix,
                                             std::optional<O> outcome = std::nullopt,
                                             const std::string& thread = "thread-other") {
    std::vector<TurnJournalRecord> records;
    for (size_t i = 0; i < count; ++i) {
      std::string suffix = std::to_string(i);
      // Pads the number to three digits, so 7 becomes "007" and run ids sort in numeric order. The
      // min keeps the unsigned subtraction from wrapping when a number has more than three digits.
      suffix.insert(0, 3 - std::min<size_t>(3, suffix.size()), '0');
      records.push_back(record_in(phase, prefix + suffix, outcome, thread));
    }
    return records;
  }

  // Keeps the order of the document, so comparing the result also checks that eviction does not
  // reorder the records that stay.
  static std::vector<std::string> run_ids(const TurnJournalDocument& document) {
    std::vector<std::string> ids;
    for (const auto& record : document.records) ids.push_back(record.authority.run_id);
    return ids;
  }
};

// ---- reading -------------------------------------------------------------------

TEST_F(TurnJournalStore, MissingJournalReadsEmptyAndCreatesNothing) {
  Result<TurnJournalDocument> document = read();
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(document->schema_version, "0.1.0");
  EXPECT_TRUE(document->records.empty());
  EXPECT_TRUE(parse_rfc3339(document->saved_at).ok()) << document->saved_at;
  // The length of a UTC time with milliseconds, as in 2026-01-02T03:04:05.000Z. An empty journal
  // made up by the reader still carries a well-formed saved_at.
  EXPECT_EQ(document->saved_at.size(), 24u);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(TurnJournalStore, DanglingLinkReadsEmptyAndCreatesNothing) {
  fs::create_directories(folder());
  fs::create_symlink(root() / "nowhere.json", path());
  Result<TurnJournalDocument> document = read();
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_TRUE(document->records.empty());
  // Opening the link for writing could have created its target; a read must leave both the target
  // absent and the link in place.
  EXPECT_FALSE(fs::exists(root() / "nowhere.json"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
  EXPECT_EQ(testing::entries(folder()), std::set<std::string>{"journey-1.json"});
}

TEST_F(TurnJournalStore, LinkToAValidJournalIsInvalid) {
  store({record_in(P::Admitted, "run-1")});
  const fs::path real = root() / "real.json";
  fs::rename(path(), real);
  fs::create_symlink(real, path());
  Result<TurnJournalDocument> document = read();
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), "turn_journal_invalid");
  // The same bytes read well under their own path, so the refusal above is due to the link and not
  // to the content.
  ASSERT_TRUE(read_turn_journal(real).ok());
}

TEST_F(TurnJournalStore, FolderAtTheJournalPathIsInvalid) {
  // Creates a folder under the journal's own file name. Something is there, so it can't be read as
  // an absent journal.
  fs::create_directories(path());
  Result<TurnJournalDocument> document = read();
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), "turn_journal_invalid");
}

TEST_F(TurnJournalStore, SizeBoundIsInclusive) {
  TurnJournalDocument document;
  document.records = {record_in(P::Admitted, "run-1")};
  document.saved_at = "2026-01-02T03:04:05.000Z";
  std::string text = write_turn_journal_document(document);
  text.resize(kTurnJournalMaxBytes, ' ');  // trailing white space is allowed
  write_bytes(path(), text);
  // 8 × 1,024 × 1,024 = 8,388,608 bytes. The literal pins the value of the constant, so changing
  // the constant alone fails here.
  ASSERT_EQ(fs::file_size(path()), 8388608u);
  Result<TurnJournalDocument> at_bound = read();
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  EXPECT_EQ(at_bound->records.size(), 1u);

  // One more space leaves the JSON as valid as before, so the size alone causes the refusal.
  write_bytes(path(), text + " ");
  ASSERT_EQ(fs::file_size(path()), 8388609u);
  Result<TurnJournalDocument> over = read();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "turn_journal_invalid");
}

TEST_F(TurnJournalStore, RecordBoundIsInclusive) {
  store(many(64, P::Running, "run-"));
  Result<TurnJournalDocument> at_bound = read();
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  EXPECT_EQ(at_bound->records.size(), 64u);

  // The fixture's store puts the file down with 65 records, one more than write_turn_journal would
  // let through. That is needed to see the reader apply the limit itself.
  store(many(65, P::Running, "run-"));
  Result<TurnJournalDocument> over = read();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "turn_journal_invalid");
}

struct StoredCase {
  const char* name;
  std::function<void(std::vector<TurnJournalRecord>&)> change;
  // The exact code expected. A bad authority has a code of its own, apart from
  // turn_journal_invalid, so the cases also pin which of the two the reader reports.
  const char* error;
};

// Adds the parameter through WithParamInterface because the fixture is already a GoogleTest
// fixture; TestWithParam would bring in Test as a second base.
class TurnJournalStoreRefuses : public TurnJournalStore, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(TurnJournalStoreRefuses, TheStoredDocument) {
  // A valid pair, one record without an outcome and one with outcome and evidence, so that a case
  // can break either kind with a single edit.
  std::vector<TurnJournalRecord> records = {record_in(P::Running, "run-1"),
                                            record_in(P::Projected, "run-2", O::Completed)};
  GetParam().change(records);
  store(records);
  const std::string before = read_text(path());
  Result<TurnJournalDocument> document = read();
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), GetParam().error);
  // A refused journal is left as it was: reading neither repairs nor removes it.
  EXPECT_EQ(read_text(path()), before);
}

// Run ids must be unique even if the rest of the authority differs. A running record may not hold
// an outcome, and a projected one needs evidence that also passes its own bounds. Authority faults
// are reported whether they sit in the first record or the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnJournalStoreRefuses,
    ::testing::Values(
        StoredCase{"DuplicateRunId", [](auto& r) { r[1].authority = r[0].authority; }, "turn_journal_invalid"},
        StoredCase{"DuplicateRunIdOtherTurn", [](auto& r) { r[1].authority.run_id = r[0].authority.run_id; },
                   "turn_journal_invalid"},
        StoredCase{"RevisionZero", [](auto& r) { r[0].revision = 0; }, "turn_journal_invalid"},
        StoredCase{"RecordSchemaVersion", [](auto& r) { r[1].schema_version = "0.2.0"; }, "turn_journal_invalid"},
        StoredCase{"RunningWithOutcome", [](auto& r) { r[0].terminal_outcome = O::Cancelled; }, "turn_journal_invalid"},
        StoredCase{"ProjectedWithoutEvidence", [](auto& r) { r[1].terminal_evidence.reset(); }, "turn_journal_invalid"},
        StoredCase{"ProjectedWithInvalidEvidence", [](auto& r) { r[1].terminal_evidence->captured_at = " "; },
                   "turn_journal_invalid"},
        StoredCase{"InterruptedOutcomeWithoutEvidence",
                   [](auto& r) {
                     // The record keeps its Completed outcome and loses the evidence. An
                     // interrupted record may hold both or neither, so half of the pair is
                     // invalid.
                     r[1].phase = P::Interrupted;
                     r[1].terminal_evidence.reset();
                   },
                   "turn_journal_invalid"},
        StoredCase{"GenerationZeroInSecond", [](auto& r) { r[1].authority.generation = 0; },
                   "turn_journal_authority_invalid"},
        StoredCase{"AuthorityBlankInFirst", [](auto& r) { r[0].authority.turn_id = "turn 1"; },
                   "turn_journal_authority_invalid"},
        StoredCase{"AuthorityVersion", [](auto& r) { r[0].authority.schema_version = "0.2.0"; },
                   "turn_journal_authority_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnJournalStore, InterruptedMayHoldBothOrNeither) {
  TurnJournalRecord bare = record_in(P::Interrupted, "run-1");
  TurnJournalRecord ended = record_in(P::Interrupted, "run-2", O::ProcessDied);
  store({bare, ended});
  EXPECT_TRUE(read().ok());
}

TEST_F(TurnJournalStore, DocumentSchemaVersionIsChecked) {
  TurnJournalDocument document;
  document.schema_version = "0.2.0";
  document.saved_at = "x";
  write_bytes(path(), write_turn_journal_document(document));
  Result<TurnJournalDocument> read_back = read();
  ASSERT_FALSE(read_back.ok());
  EXPECT_EQ(read_back.error(), "turn_journal_invalid");
}

TEST_F(TurnJournalStore, RevisionFractionAndDuplicateKeyAreInvalid) {
  store({record_in(P::Running, "run-1")});
  const std::string text = read_text(path());
  const std::string key = "\"revision\": 1";
  ASSERT_NE(text.find(key), std::string::npos);
  // The second replacement repeats the key with an equal value, so a reader that silently took the
  // last one would accept it. Both texts are made from the untouched original.
  for (const std::string& replacement : {std::string("\"revision\": 1.0"), key + ",\n      \"revision\": 1"}) {
    std::string broken = text;
    broken.replace(broken.find(key), key.size(), replacement);
    write_bytes(path(), broken);
    Result<TurnJournalDocument> document = read();
    ASSERT_FALSE(document.ok()) << replacement;
    EXPECT_EQ(document.error(), "turn_journal_invalid") << replacement;
  }
}

TEST_F(TurnJournalStore, FailureToExamineIsUnavailableAndNothingIsReplaced) {
  store({record_in(P::Running, "run-1"), record_in(P::Running, "run-2")});
  const std::string before = read_text(path());
  {
    // The fault lasts for this block only, so the comparison after it works on the real file.
    ScopedFault fault(FaultPoint::Examine, EIO);
    Result<TurnJournalDocument> document = read();
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error(), "turn_journal_unavailable");
    // Shows that the read did reach the fault point; otherwise the error could have come from
    // somewhere else.
    EXPECT_GE(fault.hits(), 1);
    // The admission that follows must not take the journal for empty.
    Result<TurnJournalRecord> admitted = admit_turn(path(), testing::journal_authority_for("run-3"));
    ASSERT_FALSE(admitted.ok());
    EXPECT_EQ(admitted.error(), "turn_journal_unavailable");
  }
  // Had the failed look been taken for an absent journal, the admission would have written a new
  // one holding run-3 alone, and run-1 and run-2 would be gone.
  EXPECT_EQ(read_text(path()), before);
}

TEST_F(TurnJournalStore, OnlyNotFoundReadsAsEmpty) {
  store({record_in(P::Running, "run-1")});
  struct Case {
    int error;
    bool empty;
  };
  // ENOENT alone proves that no journal exists. The others, ENOTDIR included, say just that the
  // look failed, and treating them as absence could lead to a journal being overwritten.
  for (Case c : {Case{ENOENT, true}, Case{EACCES, false}, Case{ELOOP, false}, Case{ENAMETOOLONG, false},
                 Case{ENOTDIR, false}, Case{ENOMEM, false}}) {
    ScopedFault fault(FaultPoint::Examine, c.error);
    Result<TurnJournalDocument> document = read();
    if (c.empty) {
      ASSERT_TRUE(document.ok()) << c.error;
      EXPECT_TRUE(document->records.empty());
    } else {
      ASSERT_FALSE(document.ok()) << c.error;
      EXPECT_EQ(document.error(), "turn_journal_unavailable") << c.error;
    }
  }
}

TEST_F(TurnJournalStore, FolderThatCannotBeSearchedIsUnavailable) {
  // Root may search a folder whatever its mode bits are, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  store({record_in(P::Running, "run-1")});
  fs::permissions(folder(), fs::perms::none);
  Result<TurnJournalDocument> document = read();
  // Restored before the assertions, because a failed ASSERT returns at once and would leave behind
  // a folder that can't be searched or emptied.
  fs::permissions(folder(), fs::perms::owner_all);
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), "turn_journal_unavailable");
}

TEST_F(TurnJournalStore, FailedReadIsUnavailable) {
  store({record_in(P::Running, "run-1")});
  // Here the examination succeeds and the reading fails afterwards. This is still unavailable and
  // not invalid, since nothing is known about the content.
  ScopedFault fault(FaultPoint::Read, EIO);
  Result<TurnJournalDocument> document = read();
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), "turn_journal_unavailable");
}

// ---- writing -------------------------------------------------------------------

TEST_F(TurnJournalStore, WriteCreatesTheFolderAndStoresExactlyTheDocument) {
  TurnJournalDocument document;
  document.records = {record_in(P::Admitted, "run-1")};
  ASSERT_TRUE(write_turn_journal(path(), document, "run-1", std::nullopt).ok());
  // saved_at was empty before the call, so the write itself has set it in the caller's document.
  // The text comparison below depends on that.
  EXPECT_TRUE(parse_rfc3339(document.saved_at).ok());
  EXPECT_EQ(read_text(path()), write_turn_journal_document(document));
  EXPECT_NE(read_text(path()).back(), '\n');
  EXPECT_FALSE(fs::exists(temporary()));
  Result<TurnJournalDocument> back = read();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->saved_at, document.saved_at);
}

// A read after a write gives what the file's text parses as, though the
// store keeps the document it wrote: members that are never written come
// back empty, invalid UTF-8 as U+FFFD.
TEST_F(TurnJournalStore, AReadAfterAWriteGivesWhatTheFileParsesAs) {
  struct Case {
    const char* name;
    std::function<void(TurnJournalRecord&)> change;
  };
  // The edits act on the second record, which is settled and has evidence; the admitted first one
  // has none to dereference.
  const std::vector<Case> cases = {
      {"as built", [](TurnJournalRecord&) {}},
      {"output that is never written",
       [](TurnJournalRecord& r) {
         r.terminal_evidence->stdout_text = "out";
         r.terminal_evidence->stderr_text = "err";
         r.terminal_evidence->stdout_truncated = true;
       }},
      {"a provider failure that is not UTF-8",
       [](TurnJournalRecord& r) {
         r.terminal_evidence->provider_failure = TurnProviderFailureEvidence{"bad \xff byte", false};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnJournalDocument document;
    document.records = {record_in(P::Admitted, "run-1"), record_in(P::Settled, "run-2", O::Completed)};
    c.change(document.records[1]);
    ASSERT_TRUE(write_turn_journal(path(), document, "", std::nullopt).ok());
    Result<TurnJournalDocument> parsed = parse_turn_journal_document(read_text(path()));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Two reads in a row, so that a difference between the first answer after a write and a later
    // one would show.
    for (int again = 0; again < 2; ++again) {
      Result<TurnJournalDocument> got = read();
      ASSERT_TRUE(got.ok()) << got.error();
      // The yardstick is a separate parse of the file and not the document that was written, which
      // still holds the outputs and the raw 0xFF byte in two of the cases.
      EXPECT_TRUE(*got == *parsed);
    }
  }
}

// Writes that change one record after another, add and evict records give
// the document's own text each time, whatever the store reuses of the last.
TEST_F(TurnJournalStore, EachWriteStoresTheDocumentsOwnText) {
  TurnJournalDocument document;
  // Starts at 63 so that one added record reaches the limit of 64 and the next one exceeds it. The
  // records are settled and can therefore be evicted.
  document.records = many(63, P::Settled, "run-", O::Completed);
  const std::vector<std::pair<const char*, std::function<void(TurnJournalDocument&)>>> steps = {
      {"first", [](TurnJournalDocument&) {}},
      {"unchanged", [](TurnJournalDocument&) {}},
      {"one record moves on", [](TurnJournalDocument& d) { d.records[5].revision += 1; }},
      {"a record's answer changes",
       [](TurnJournalDocument& d) {
         d.records[7].terminal_evidence->pi_execution->assistant_text = "Other \"text\"\n";
       }},
      {"a record not UTF-8",
       [](TurnJournalDocument& d) {
         d.records[9].terminal_evidence->provider_failure = TurnProviderFailureEvidence{"bad \xff", false};
       }},
      {"the 64th is added", [](TurnJournalDocument& d) { d.records.push_back(record_in(P::Admitted, "run-new-1")); }},
      {"the 65th evicts one", [](TurnJournalDocument& d) { d.records.push_back(record_in(P::Admitted, "run-new-2")); }},
      {"all but one go", [](TurnJournalDocument& d) { d.records.erase(d.records.begin(), d.records.end() - 1); }},
      {"none left", [](TurnJournalDocument& d) { d.records.clear(); }},
  };
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change(document);
    ASSERT_TRUE(write_turn_journal(path(), document, "", std::nullopt).ok());
    // After the step that adds a 65th record this holds only because the write also removes the
    // evicted record from the caller's document; otherwise the right side would have one record
    // more than the file.
    EXPECT_EQ(read_text(path()), write_turn_journal_document(document));
    Result<TurnJournalDocument> got = read();
    ASSERT_TRUE(got.ok()) << got.error();
    Result<TurnJournalDocument> parsed = parse_turn_journal_document(read_text(path()));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_TRUE(*got == *parsed);
    // Goes on from what was read, as a caller would. From then on the record with the bad byte
    // carries the replacement character instead.
    document = *got;
  }
  EXPECT_EQ(document.records.size(), 0u);
}

// A journal changed behind the store's back, in place and to the same size
// within one clock tick, is read as it now is.
TEST_F(TurnJournalStore, AJournalChangedInPlaceIsReadAsItIs) {
  TurnJournalDocument document;
  document.records = {record_in(P::Admitted, "run-1")};
  ASSERT_TRUE(write_turn_journal(path(), document, "", std::nullopt).ok());
  // A read between the write and the edit gives the store the chance to keep its result, which the
  // next read must not return for the changed file.
  ASSERT_TRUE(read().ok());
  std::string text = read_text(path());
  const size_t at = text.find("run-1");
  ASSERT_NE(at, std::string::npos);
  // Index 4 of "run-1" is its digit, so the text becomes "run-7" without changing length. The
  // first occurrence is the runId, which is written before the turnId that contains the same
  // letters.
  text[at + 4] = '7';
  write_bytes(path(), text);
  Result<TurnJournalDocument> changed = read();
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->records.at(0).authority.run_id, "run-7");
  // The + 1 steps over the opening quote, so the phase becomes "Xdmitted", again of equal length
  // but now an unknown name.
  text[text.find("\"admitted\"") + 1] = 'X';
  write_bytes(path(), text);
  EXPECT_EQ(read().error(), "turn_journal_invalid");
}

TEST_F(TurnJournalStore, LeftoverTemporaryIsIgnoredByReadsAndRemovedByWrites) {
  store({record_in(P::Admitted, "run-1")});
  // Stands for a write that was cut short. Reads look at the journal path alone, so the broken
  // JSON beside it does no harm.
  write_bytes(temporary(), "{ torn");
  ASSERT_TRUE(read().ok());
  TurnJournalDocument document = *read();
  ASSERT_TRUE(write_turn_journal(path(), document, "run-1", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_TRUE(read().ok());
}

TEST_F(TurnJournalStore, FileFaultsAreUnavailableAndKeepTheOldJournal) {
  store({record_in(P::Admitted, "run-1")});
  const std::string before = read_text(path());
  // These steps come before the new file takes the journal's place or, for Rename, are that very
  // step. A failure at one of them must therefore leave the old bytes under the journal path.
  for (FaultPoint point : {FaultPoint::CreateTemporary, FaultPoint::Write, FaultPoint::FsyncFile, FaultPoint::Rename}) {
    ScopedFault fault(point, EIO);
    // Read again in each round, because the document of the round before already has run-2
    // appended. The faults armed here do not touch reading.
    TurnJournalDocument document = *read();
    document.records.push_back(record_in(P::Admitted, "run-2"));
    Status written = write_turn_journal(path(), document, "run-2", std::nullopt);
    ASSERT_FALSE(written.ok()) << static_cast<int>(point);
    EXPECT_EQ(written.error(), "turn_journal_unavailable");
    EXPECT_EQ(read_text(path()), before);
  }
}

TEST_F(TurnJournalStore, FailedFolderFlushIsReportedAfterTheNewJournalIsInPlace) {
  store({record_in(P::Admitted, "run-1")});
  TurnJournalDocument document = *read();
  document.records.push_back(record_in(P::Admitted, "run-2"));
  ScopedFault fault(FaultPoint::FsyncFolder, EIO);
  Status written = write_turn_journal(path(), document, "run-2", std::nullopt);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "turn_journal_unavailable");
  // The folder is flushed after the rename, so the new text is already visible when the error is
  // returned. A caller can't conclude from turn_journal_unavailable that the old journal is still
  // in place.
  EXPECT_EQ(read_text(path()), write_turn_journal_document(document));
}

TEST_F(TurnJournalStore, ParentThatIsAFileIsUnavailable) {
  write_bytes(root() / "blocker", "x");
  TurnJournalDocument document;
  // The parent of the journal path is a regular file, so no folder can be made there. This is
  // reported like other file trouble and not as an invalid journal.
  Status written = write_turn_journal(root() / "blocker" / "journey-1.json", document, "run-1", std::nullopt);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "turn_journal_unavailable");
}

// ---- eviction ------------------------------------------------------------------

TEST_F(TurnJournalStore, SixtyFifthRecordEvictsTheSettledOne) {
  std::vector<TurnJournalRecord> records = many(64, P::Running, "run-");
  // Placed in the middle and not at an end, so that the eviction has to choose by phase and can't
  // pass by dropping the first or last of the 65.
  records.insert(records.begin() + 10, record_in(P::Settled, "settled-1", O::Completed));
  TurnJournalDocument document;
  document.records = records;
  ASSERT_TRUE(write_turn_journal(path(), document, "run-000", std::nullopt).ok());
  Result<TurnJournalDocument> back = read();
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->records.size(), 64u);
  for (const auto& record : back->records) EXPECT_NE(record.authority.run_id, "settled-1");
  // Before the write, index 10 held the settled record and run-010 stood at 11. Removing one
  // record moves it down by one place.
  EXPECT_EQ(back->records[10].authority.run_id, "run-010");  // the others keep their order
}

TEST_F(TurnJournalStore, NothingRetirableIsFullAndLeavesTheFile) {
  store({record_in(P::Admitted, "protected")});
  const std::string before = read_text(path());
  // Equal text would not reveal a rewrite with the same content, so the stamp is compared too: a
  // full journal must not touch the file at all.
  const testing::FileStamp stamp = testing::stamp_of(path());
  TurnJournalDocument document;
  document.records = many(64, P::Running, "other-");
  // The 65th record. It belongs to thread-1, the thread of the scope, but it is the run the write
  // is made for and is not given up to make room. The others run on another thread, so nothing can
  // go.
  document.records.push_back(record_in(P::Admitted, "protected"));
  Status written =
      write_turn_journal(path(), document, "protected", TurnJournalAdmissionScope{"journey-1", "thread-1"});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "turn_journal_full");
  EXPECT_EQ(read_text(path()), before);
  EXPECT_TRUE(testing::stamp_of(path()) == stamp);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(TurnJournalStore, CompletedTurnsOwedProjectionAreNeverEvicted) {
  TurnJournalDocument document;
  // 32 + 33 = 65 records, one too many. Completed turns in these two phases still have work owed,
  // so the write fails and does not drop one of them.
  document.records = many(32, P::TerminalDurable, "done-", O::Completed);
  for (auto& record : many(33, P::Projected, "proj-", O::Completed)) document.records.push_back(record);
  Status written = write_turn_journal(path(), document, "none", std::nullopt);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "turn_journal_full");
}

struct EvictionCase {
  const char* name;
  std::vector<TurnJournalRecord> extra;  // beside 63 running records of another thread
  // Set for an admission and naming the journey and thread being admitted. It makes a stale
  // running record of that thread a candidate; without it running records stay.
  std::optional<TurnJournalAdmissionScope> scope;
  const char* evicted;  // none: "turn_journal_full"
};

class TurnJournalStoreEvicts : public TurnJournalStore, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(TurnJournalStoreEvicts, TheLowestWeightFirst) {
  TurnJournalDocument document;
  // 63 fillers and the two records of a case make 65, so exactly one has to go. The fillers run on
  // another thread and are no candidates, which leaves the choice between the two extras.
  document.records = many(63, P::Running, "other-");
  for (const auto& record : GetParam().extra) document.records.push_back(record);
  Status written = write_turn_journal(path(), document, "other-000", GetParam().scope);
  if (GetParam().evicted == nullptr) {
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "turn_journal_full");
    return;
  }
  ASSERT_TRUE(written.ok()) << written.error();
  std::vector<std::string> expected;
  for (const auto& record : GetParam().extra) {
    if (record.authority.run_id != GetParam().evicted) expected.push_back(record.authority.run_id);
  }
  std::vector<std::string> kept = run_ids(*read());
  // The fillers stand first and keep their order, so dropping 63 entries leaves what survived of
  // the extras.
  kept.erase(kept.begin(), kept.begin() + 63);
  EXPECT_EQ(kept, expected);
}

// Creation times for the cases. Where the phases differ without a scope, the record expected to go
// is the newer one, so age can't explain the choice.
const char* const kOld = "2026-01-01T00:00:00.000Z";
const char* const kNew = "2026-01-03T00:00:00.000Z";

// Read together, the cases give the order of eviction: settled, interrupted, outbox enqueued,
// projected, terminal durable, and last a stale running record of the admitted thread. Completed
// turns that are projected or terminal durable are not in it. At equal weight the older record
// goes, and at equal time the smaller run id. Several cases list the loser second, so position
// does not decide.
INSTANTIATE_TEST_SUITE_P(Cases, TurnJournalStoreEvicts,
                         ::testing::Values(EvictionCase{"SettledBeforeOlderInterrupted",
                                                        {record_in(P::Interrupted, "b", std::nullopt, "t", kOld),
                                                         record_in(P::Settled, "a", O::Completed, "t", kNew)},
                                                        std::nullopt,
                                                        "a"},
                                           EvictionCase{"InterruptedBeforeOlderOutbox",
                                                        {record_in(P::OutboxEnqueued, "b", O::Completed, "t", kOld),
                                                         record_in(P::Interrupted, "a", std::nullopt, "t", kNew)},
                                                        std::nullopt,
                                                        "a"},
                                           EvictionCase{"OutboxBeforeCancelledProjection",
                                                        {record_in(P::Projected, "b", O::Cancelled, "t", kOld),
                                                         record_in(P::OutboxEnqueued, "a", O::Completed, "t", kNew)},
                                                        std::nullopt,
                                                        "a"},
                                           EvictionCase{"ProjectedBeforeTerminal",
                                                        {record_in(P::TerminalDurable, "b", O::ProcessDied, "t", kOld),
                                                         record_in(P::Projected, "a", O::SpawnFailed, "t", kNew)},
                                                        std::nullopt,
                                                        "a"},
                                           EvictionCase{"OlderFirstAtEqualWeight",
                                                        {record_in(P::Settled, "a", O::Completed, "t", kNew),
                                                         record_in(P::Settled, "b", O::Completed, "t", kOld)},
                                                        std::nullopt,
                                                        "b"},
                                           EvictionCase{"SmallerRunIdAtEqualTime",
                                                        {record_in(P::Settled, "b", O::Completed, "t", kOld),
                                                         record_in(P::Settled, "a", O::Completed, "t", kOld)},
                                                        std::nullopt,
                                                        "a"},
                                           EvictionCase{"StaleRunningOfTheAdmittedThreadLast",
                                                        {record_in(P::Running, "a", std::nullopt, "thread-1", kOld),
                                                         record_in(P::TerminalDurable, "b", O::Cancelled, "t", kNew)},
                                                        TurnJournalAdmissionScope{"journey-1", "thread-1"},
                                                        "b"},
                                           EvictionCase{"StaleRunningOfTheAdmittedThread",
                                                        {record_in(P::Running, "a", std::nullopt, "thread-1", kOld),
                                                         record_in(P::TerminalDurable, "b", O::Completed, "t", kNew)},
                                                        TurnJournalAdmissionScope{"journey-1", "thread-1"},
                                                        "a"},
                                           EvictionCase{"RunningOutsideAnAdmission",
                                                        {record_in(P::Running, "a", std::nullopt, "thread-1", kOld),
                                                         record_in(P::TerminalDurable, "b", O::Completed, "t", kNew)},
                                                        std::nullopt,
                                                        nullptr},
                                           EvictionCase{"RunningOfAnotherThreadAtAdmission",
                                                        {record_in(P::Admitted, "a", std::nullopt, "thread-2", kOld),
                                                         record_in(P::TerminalDurable, "b", O::Completed, "t", kNew)},
                                                        TurnJournalAdmissionScope{"journey-1", "thread-1"},
                                                        nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnJournalStore, TextOverTheByteBoundEvictsUntilItFits) {
  // Control characters are written as six-byte escapes: 22 such answers
  // exceed 8 MiB while every evidence stays within its own bounds.
  auto heavy = [](TurnJournalRecord record) {
    record.terminal_evidence->pi_execution->assistant_text = std::string(kMaxAssistantTextBytes, '\x01');
    return record;
  };
  TurnJournalDocument document;
  for (int i = 0; i < 20; ++i) {
    document.records.push_back(heavy(record_in(P::TerminalDurable, "done-" + std::to_string(i), O::Completed)));
  }
  document.records.push_back(heavy(record_in(P::TerminalDurable, "cancelled", O::Cancelled, "t", kOld)));
  document.records.push_back(
      heavy(record_in(P::Interrupted, "interrupted", O::ProcessDied, "t", "2026-01-02T00:00:00.000Z")));
  document.records.push_back(heavy(record_in(P::Settled, "settled", O::Completed, "t", kNew)));
  // Confirms the premise. There are just 23 records, far below the limit of 64, so the byte limit
  // alone can force an eviction.
  ASSERT_GT(write_turn_journal_document(document).size(), kTurnJournalMaxBytes);

  ASSERT_TRUE(write_turn_journal(path(), document, "done-0", std::nullopt).ok());
  EXPECT_LE(fs::file_size(path()), kTurnJournalMaxBytes);
  std::vector<std::string> ids = run_ids(*read());
  // 22 answers take 8,650,752 bytes and are still too many; 21 take 8,257,536 and leave room for
  // the other fields. So two of the 23 records go, one after the other.
  ASSERT_EQ(ids.size(), 21u);
  // The settled and the interrupted record stood behind this one and are gone. It stays although
  // it is the oldest, because its phase weighs more.
  EXPECT_EQ(ids.back(), "cancelled");
}

// ---- path, stripe, authority ----------------------------------------------------------

TEST(TurnJournalPath, JoinsTheFolderAndValidatesTheJourneyId) {
  Result<fs::path> path = turn_journal_path_at("/state", "journey-1");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, fs::path("/state/turn-journal/journey-1.json"));
  // The journey id becomes a file name, so a slash or a dot is refused. That keeps ".." and
  // subfolders out of the path. Non-ASCII letters are refused as well.
  for (const char* bad : {"", "a/b", "a.b", "..", "journey 1", "j\xC3\xA9"}) {
    Result<fs::path> refused = turn_journal_path_at("/state", bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "Journey id contains unsupported characters.");
  }
}

class TurnJournalBoundHome : public testing::HomeFixture {
 protected:
  // The path as one call sees the binding now.
  Result<fs::path> path_of(std::string_view journey_id) {
    BoundHome home = app.bound_home();
    return turn_journal_path(home, journey_id);
  }

  // Declared before app because members are built in this order and app takes desktop in its
  // initializer. Destruction runs the other way, so app goes first.
  testing::FakeDesktop desktop;
  App app{desktop};
};

TEST_F(TurnJournalBoundHome, PathLiesInTheBoundHomesStateFolder) {
  Result<fs::path> unbound = path_of("journey-1");
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error(), "turn_journal_unavailable");
  // No home is bound yet, and still the error is about the id: the id is judged before the home is
  // looked at.
  Result<fs::path> bad = path_of("a/b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Journey id contains unsupported characters.");

  write_binding(make_home("home", "home-0001"));
  Result<fs::path> path = path_of("journey-1");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, *home_state_dir(app.homes()) / "turn-journal" / "journey-1.json");
  // Asking for the path creates nothing; the folder comes with the first write.
  EXPECT_FALSE(fs::exists(path->parent_path()));
}

TEST_F(TurnJournalBoundHome, StripeIsTheJourneysKeyZeroStripe) {
  // A fixed number, so a change to the hash, the number of stripes or the key shows up here even
  // if both sides of the next check moved together.
  EXPECT_EQ(JourneyProjectionPersistenceState::stripe_index("journey-1", kTurnJournalStripeKey), 17u);
  // Compares addresses: the journal must use the very same stripe object as key 0 of that journey,
  // not another one of equal state.
  EXPECT_EQ(&turn_journal_stripe(app.states().journey_projection_persistence, "journey-1"),
            &app.states().journey_projection_persistence.stripe("journey-1", 0));
}

TEST(TurnJournalAuthorityRule, Judged) {
  struct Case {
    const char* name;
    std::function<void(TurnJournalAuthority&)> change;
    bool valid;
  };
  // 1 + 504 + 7 = 512 bytes, with a capital and digits this time. The underscore is allowed inside
  // an id, while the LeadingUnderscore case shows that it may not come first.
  const std::string id512 = "A" + std::string(504, '9') + "+-./:@_";
  const Case cases[] = {
      {"Baseline", [](auto&) {}, true},
      {"Generation0", [](auto& a) { a.generation = 0; }, false},
      {"GenerationMax", [](auto& a) { a.generation = 1000000000; }, true},
      {"GenerationOver", [](auto& a) { a.generation = 1000000001; }, false},
      {"Id512", [&](auto& a) { a.harness_assistant_message_id = id512; }, true},
      {"Id513", [&](auto& a) { a.harness_assistant_message_id = id512 + "x"; }, false},
      {"LeadingUnderscore", [](auto& a) { a.thread_id = "_t"; }, false},
      {"LeadingHyphen", [](auto& a) { a.pi_session_id = "-s"; }, false},
      {"Blank", [](auto& a) { a.solvan_conversation_id = "c 1"; }, false},
      {"Empty", [](auto& a) { a.journey_id = ""; }, false},
      {"Version", [](auto& a) { a.schema_version = "0.2.0"; }, false},
  };
  for (const Case& c : cases) {
    // A new authority for each case, so the edits don't add up. The cases spread over different id
    // fields to show that the rule is not tied to one of them.
    TurnJournalAuthority a = testing::journal_authority_for("run-1");
    c.change(a);
    Status status = validate_turn_journal_authority(a);
    EXPECT_EQ(status.ok(), c.valid) << c.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error(), "turn_journal_authority_invalid") << c.name;
    }
  }
}

// ---- crash safety -----------------------------------------------------------------

TEST_F(TurnJournalStore, ProcessKilledDuringTransitionsLeavesAWholeJournal) {
  std::random_device seed_source;
  // Drawn anew on each run and printed with a failure, so the same series of delays can be used
  // again. The moment of the kill still depends on the machine.
  const unsigned seed = seed_source();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  // Up to 20 milliseconds, so that over the 40 rounds the kills fall at different points of the
  // work.
  std::uniform_int_distribution<int> delay_us(0, 20000);
  size_t longest = 0;
  for (int round = 0; round < 40; ++round) {
    // Each turn goes through every step; each run id is new to the journal.
    auto turn = [&](long n) {
      // The round is part of the id because the journal is kept from round to round; n alone would
      // repeat ids that are already stored. Three threads take turns.
      TurnJournalAuthority a = testing::journal_authority_for("r" + std::to_string(round) + "-" + std::to_string(n),
                                                              "thread-" + std::to_string(n % 3));
      auto admitted = admit_turn(path(), a);
      if (!admitted.ok()) return false;
      const std::string created = admitted->created_at;
      auto go = [&](const TurnTransitionRequest& request) {
        return transition_turn_with_policy(path(), a, request, false).ok();
      };
      // The first argument is the revision the step expects. Admission leaves the record at 1 and
      // each step raises it by one, so the five steps expect 1 to 5. The && stops at the first
      // failure, since later steps would then expect the wrong phase.
      return go(testing::step(1, P::Admitted, P::Running, running_receipt_id(a.run_id))) &&
             go(testing::terminal_step(2, P::Running, O::Completed, testing::evidence_at(created, true),
                                       terminal_receipt_id(a.run_id, O::Completed))) &&
             go(testing::step(3, P::TerminalDurable, P::Projected, "project-" + a.run_id)) &&
             go(testing::step(4, P::Projected, P::OutboxEnqueued, "outbox-" + a.run_id)) &&
             go(testing::step(5, P::OutboxEnqueued, P::Settled, "settle-" + a.run_id));
    };
    ASSERT_TRUE(testing::kill_during(turn, static_cast<unsigned>(delay_us(rng))));

    Result<TurnJournalDocument> document = read();
    // A kill may cost the step under way but must not leave a torn journal: the rename puts either
    // the old text or the whole new one under the path.
    ASSERT_TRUE(document.ok()) << "round " << round << ": " << document.error();
    ASSERT_FALSE(document->records.empty());
    EXPECT_LE(document->records.size(), kTurnJournalMaxRecords);
    // Tracks the largest count seen over the rounds. Settled turns stay until room is needed, so
    // the journal can grow to its limit and bring eviction into the test.
    longest = std::max(longest, document->records.size());
  }
  // The next write clears whatever temporary a kill left behind.
  TurnJournalDocument document = *read();
  ASSERT_TRUE(write_turn_journal(path(), document, "", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(temporary()));
  // Recorded in the test report and not asserted, because how far the journal grows depends on the
  // speed of the machine and on the delays.
  RecordProperty("longest_journal", static_cast<int>(longest));
}

}  // namespace
}  // namespace quillmar
