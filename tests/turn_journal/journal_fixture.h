// Shared builders for the turn journal's tests: authorities, evidence,
// requests, and a temporary folder holding one journal path.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/time.h"
#include "turn_journal/turn_journal_record.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar::testing {

// Derives the turn and message ids from the run id, so records of different runs differ in all of
// them: "run-1" gives "turn-run-1", "user-run-1" and "assistant-run-1".
inline TurnJournalAuthority journal_authority_for(std::string run_id, std::string thread_id = "thread-1",
                                                  uint64_t generation = 1, std::string journey_id = "journey-1") {
  TurnJournalAuthority a;
  a.schema_version = kTurnJournalSchemaVersion;
  a.journey_id = std::move(journey_id);
  // From here on the id must be read from a.run_id, since the parameter has been moved from.
  a.run_id = std::move(run_id);
  a.turn_id = "turn-" + a.run_id;
  a.thread_id = std::move(thread_id);
  a.generation = generation;
  a.pi_session_id = "session-1";
  a.solvan_conversation_id = "conversation-1";
  a.harness_user_message_id = "user-" + a.run_id;
  a.harness_assistant_message_id = "assistant-" + a.run_id;
  return a;
}

// Describes the smallest exchange: one user entry and one assistant entry, with the assistant's as
// the leaf. The entry count of 2 has to fit that. The times are taken as given, so a test can
// place the start after the commit.
inline TurnPiExecutionEvidence execution_at(const std::string& started_at, const std::string& committed_at) {
  TurnPiExecutionEvidence e;
  e.user_entry_id = "entry-user";
  e.assistant_entry_id = "entry-assistant";
  e.leaf_entry_id = "entry-assistant";
  e.entry_count = 2;
  e.assistant_text = "Done.";
  e.started_at = started_at;
  e.committed_at = committed_at;
  return e;
}

// Evidence whose exchange (if any) starts and commits at `at`.
inline TurnTerminalEvidence evidence_at(const std::string& at, bool with_execution) {
  TurnTerminalEvidence e;
  e.captured_at = "2026-01-02T03:04:05.678Z";
  if (with_execution) e.pi_execution = execution_at(at, at);
  return e;
}

// `stamp` moved by `delta`, in the journal's own format.
inline std::string shifted(const std::string& stamp, std::chrono::milliseconds delta) {
  Result<TimePoint> t = parse_rfc3339(stamp);
  EXPECT_TRUE(t.ok()) << stamp;
  return t.ok() ? format_rfc3339_millis(*t + delta) : stamp;
}

// Leaves the terminal outcome and evidence unset; terminal_step() adds them for the one phase it
// leads to.
inline TurnTransitionRequest step(uint64_t revision, TurnPhase from, TurnPhase to, std::string receipt_id) {
  TurnTransitionRequest r;
  r.expected_revision = revision;
  r.expected_phase = from;
  r.next_phase = to;
  r.receipt_id = std::move(receipt_id);
  return r;
}

inline TurnTransitionRequest terminal_step(uint64_t revision, TurnPhase from, TurnTerminalOutcome outcome,
                                           TurnTerminalEvidence evidence, std::string receipt_id) {
  // The next phase is fixed to TerminalDurable, so the caller picks only the phase it comes from.
  TurnTransitionRequest r = step(revision, from, TurnPhase::TerminalDurable, std::move(receipt_id));
  r.terminal_outcome = outcome;
  r.terminal_evidence = std::move(evidence);
  return r;
}

// A stored record in `phase`; terminal phases carry `outcome` with evidence
// that proves completion against the record's createdAt.
inline TurnJournalRecord record_in(TurnPhase phase, std::string run_id,
                                   std::optional<TurnTerminalOutcome> outcome = std::nullopt,
                                   std::string thread_id = "thread-1",
                                   std::string created_at = "2026-01-02T03:04:05.000Z") {
  // Phase and outcome are not checked against each other: a terminal phase without an outcome
  // gives a record with no evidence, which a test may want. Fields not set here keep their
  // defaults.
  TurnJournalRecord r;
  r.authority = journal_authority_for(std::move(run_id), std::move(thread_id));
  r.phase = phase;
  r.created_at = created_at;
  r.updated_at = created_at;
  if (outcome) {
    r.terminal_outcome = outcome;
    // The exchange starts and commits exactly at created_at, the earliest moment that does not lie
    // before the record.
    r.terminal_evidence = evidence_at(created_at, true);
  }
  return r;
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is closed and its bytes are flushed when the statement ends.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Identity of the file at a path: a write replaces it by a new inode.
struct FileStamp {
  // The inode alone would not do, because a file system may give a freed number to the next file;
  // the modification time is compared down to the nanosecond as well.
  ino_t inode = 0;
  struct timespec mtime = {};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

inline FileStamp stamp_of(const std::filesystem::path& path) {
  // lstat looks at the path itself, so a symbolic link is stamped as a link and not as its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return FileStamp{st.st_ino, st.st_mtim};
}

// A fresh temporary folder; the journal path inside it is not yet created.
class JournalFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-journal-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a mutable
    // string and is read back afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken permissions away from the journal folder, and remove_all could not
    // empty it then. The owner's rights are added back first. The error code keeps a folder that
    // was never created from throwing.
    std::filesystem::permissions(root_ / kTurnJournalFolder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path folder() const { return root_ / kTurnJournalFolder; }
  std::filesystem::path path() const { return folder() / "journey-1.json"; }
  // The name next to the journal with ".tmp" added, for tests that look at or occupy the temporary
  // file.
  std::filesystem::path temporary() const { return folder() / "journey-1.json.tmp"; }

  // Writes `records` as a journal by the store's own writer.
  void store(std::vector<TurnJournalRecord> records) {
    // Puts the records in as given, without checking them, so a test can store states that the
    // commands would not produce.
    TurnJournalDocument document;
    document.records = std::move(records);
    document.saved_at = "2026-01-02T03:04:05.000Z";
    write_bytes(path(), write_turn_journal_document(document));
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quillmar::testing
