#include "turn_journal/turn_journal_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>

#include "home_state/home_state.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/time.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJourneyIdUnsupported = "Journey id contains unsupported characters.";

// Not empty; ASCII letters, digits, "-" and "_" only.
bool valid_journey_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// stat() (follow) or lstat(), failing with errno as a fault at Examine says.
int examine(const fs::path& path, struct stat* st, bool follow) {
  if (int error = injected_fault(FaultPoint::Examine)) {
    errno = error;
    return -1;
  }
  return follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
}

TurnJournalDocument empty_document() {
  TurnJournalDocument document;
  document.saved_at = turn_journal_now();
  return document;
}

bool holds_terminal_pair(const TurnJournalRecord& record) {
  return record.terminal_outcome && record.terminal_evidence && valid_terminal_evidence(*record.terminal_evidence);
}

bool phase_consistent(const TurnJournalRecord& record) {
  switch (record.phase) {
    case TurnPhase::Admitted:
    case TurnPhase::Running:
      return !record.terminal_outcome && !record.terminal_evidence;
    case TurnPhase::TerminalDurable:
    case TurnPhase::Projected:
    case TurnPhase::OutboxEnqueued:
    case TurnPhase::Settled:
      return holds_terminal_pair(record);
    case TurnPhase::Interrupted:
      return (!record.terminal_outcome && !record.terminal_evidence) || holds_terminal_pair(record);
  }
  return false;
}

// Lower goes first; indexed by TurnPhase's declared order.
constexpr std::array<int, 7> kEvictionWeight = {5, 5, 4, 3, 2, 0, 1};

bool retirable(const TurnJournalRecord& record, std::string_view protected_run_id,
               const std::optional<TurnJournalAdmissionScope>& scope) {
  if (record.authority.run_id == protected_run_id) return false;
  switch (record.phase) {
    case TurnPhase::OutboxEnqueued:
    case TurnPhase::Settled:
    case TurnPhase::Interrupted:
      return true;
    case TurnPhase::TerminalDurable:
    case TurnPhase::Projected:
      return record.terminal_outcome != TurnTerminalOutcome::Completed;
    case TurnPhase::Admitted:
    case TurnPhase::Running:
      return scope && record.authority.journey_id == scope->journey_id &&
             record.authority.thread_id == scope->thread_id;
  }
  return false;
}

// The index of the record to evict next, or none when nothing is retirable.
std::optional<size_t> eviction_candidate(const TurnJournalDocument& document, std::string_view protected_run_id,
                                         const std::optional<TurnJournalAdmissionScope>& scope) {
  std::optional<size_t> best;
  for (size_t i = 0; i < document.records.size(); ++i) {
    const TurnJournalRecord& candidate = document.records[i];
    if (!retirable(candidate, protected_run_id, scope)) continue;
    if (!best) {
      best = i;
      continue;
    }
    const TurnJournalRecord& chosen = document.records[*best];
    auto key = [](const TurnJournalRecord& r) {
      return std::tuple(kEvictionWeight[static_cast<size_t>(r.phase)], std::string_view(r.created_at),
                        std::string_view(r.authority.run_id));
    };
    if (key(candidate) < key(chosen)) best = i;  // ties keep the earlier record
  }
  return best;
}

}  // namespace

PoisonMutex& turn_journal_stripe(JourneyProjectionPersistenceState& stripes, std::string_view journey_id) {
  return stripes.stripe(journey_id, kTurnJournalStripeKey);
}

Result<fs::path> turn_journal_path_at(const fs::path& home_state_folder, std::string_view journey_id) {
  if (!valid_journey_id(journey_id)) return fail(kJourneyIdUnsupported);
  return home_state_folder / kTurnJournalFolder / (std::string(journey_id) + ".json");
}

Result<fs::path> turn_journal_path(BoundHome& home, std::string_view journey_id) {
  if (!valid_journey_id(journey_id)) return fail(kJourneyIdUnsupported);
  const Result<fs::path>& folder = home.state_dir();
  if (!folder) return fail(kTurnJournalUnavailable);
  return turn_journal_path_at(*folder, journey_id);
}

Status validate_turn_journal_authority(const TurnJournalAuthority& authority) {
  if (!is_valid_turn_journal_authority(authority)) return fail(std::string(kTurnJournalAuthorityInvalid));
  return {};
}

std::string turn_journal_now() { return format_rfc3339_millis(now_utc()); }

Result<TurnJournalDocument> read_turn_journal(const fs::path& path) {
  struct stat st;
  if (examine(path, &st, /*follow=*/true) != 0) {
    if (errno == ENOENT) return empty_document();
    return fail(kTurnJournalUnavailable);
  }
  if (examine(path, &st, /*follow=*/false) != 0) return fail(kTurnJournalUnavailable);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kTurnJournalMaxBytes) {
    return fail(kTurnJournalInvalid);
  }

  Result<std::string> text = read_bounded_file(path, kTurnJournalMaxBytes);
  if (!text) {
    // Replaced between the checks above and the open: judged as the checks would.
    const ErrorKind why = text.failure().kind;
    if (why == ErrorKind::NotRegularFile || why == ErrorKind::TooLarge) return fail(kTurnJournalInvalid);
    return fail(kTurnJournalUnavailable);
  }
  Result<TurnJournalDocument> document = parse_turn_journal_document(*text);
  if (!document) return fail(kTurnJournalInvalid);
  if (document->schema_version != kTurnJournalSchemaVersion || document->records.size() > kTurnJournalMaxRecords) {
    return fail(kTurnJournalInvalid);
  }
  for (size_t i = 0; i < document->records.size(); ++i) {
    const TurnJournalRecord& record = document->records[i];
    if (!validate_turn_journal_authority(record.authority)) return fail(std::string(kTurnJournalAuthorityInvalid));
    if (!phase_consistent(record)) return fail(kTurnJournalInvalid);
    if (record.schema_version != kTurnJournalSchemaVersion || record.revision == 0) return fail(kTurnJournalInvalid);
    for (size_t j = 0; j < i; ++j) {
      if (document->records[j].authority.run_id == record.authority.run_id) return fail(kTurnJournalInvalid);
    }
  }
  return document;
}

Status write_turn_journal(const fs::path& path, TurnJournalDocument& document, std::string_view protected_run_id,
                          const std::optional<TurnJournalAdmissionScope>& admission_scope) {
  document.saved_at = turn_journal_now();
  std::string text = write_turn_journal_document(document);
  while (document.records.size() > kTurnJournalMaxRecords || text.size() > kTurnJournalMaxBytes) {
    std::optional<size_t> victim = eviction_candidate(document, protected_run_id, admission_scope);
    if (!victim) return fail(kTurnJournalFull);
    document.records.erase(document.records.begin() + static_cast<std::ptrdiff_t>(*victim));
    text = write_turn_journal_document(document);
  }

  fs::path folder = path.parent_path();
  if (folder.empty()) return fail(kTurnJournalUnavailable);
  if (!create_folder(folder, 0777)) return fail(kTurnJournalUnavailable);
  fs::path temporary = path;
  temporary += ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(kTurnJournalUnavailable);

  ReplaceOptions options;
  options.temporary = temporary;
  if (!replace_file(path, text, options)) return fail(kTurnJournalUnavailable);
  return {};
}

}  // namespace quillmar
