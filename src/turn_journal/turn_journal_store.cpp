#include "turn_journal/turn_journal_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "home_state/home_state.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/json_string.h"
#include "support/time.h"
#include "support/utf8.h"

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

// The checks of a parsed journal beyond its reading rules.
Status check_document(const TurnJournalDocument& document) {
  if (document.schema_version != kTurnJournalSchemaVersion || document.records.size() > kTurnJournalMaxRecords) {
    return fail(kTurnJournalInvalid);
  }
  for (size_t i = 0; i < document.records.size(); ++i) {
    const TurnJournalRecord& record = document.records[i];
    if (!validate_turn_journal_authority(record.authority)) return fail(std::string(kTurnJournalAuthorityInvalid));
    if (!phase_consistent(record)) return fail(kTurnJournalInvalid);
    if (record.schema_version != kTurnJournalSchemaVersion || record.revision == 0) return fail(kTurnJournalInvalid);
    for (size_t j = 0; j < i; ++j) {
      if (document.records[j].authority.run_id == record.authority.run_id) return fail(kTurnJournalInvalid);
    }
  }
  return {};
}

// One record as it stands in a journal's "records" array: its text, written
// two containers deep, and the record a read of that text gives (none when
// the text does not read back as written).
struct RecordText {
  std::string text;
  std::optional<TurnJournalRecord> read;
};
using RecordTexts = std::vector<std::shared_ptr<const RecordText>>;

std::shared_ptr<const RecordText> record_text(const TurnJournalRecord& record) {
  const ordered_json tree = to_ordered_json(record);
  auto out = std::make_shared<RecordText>();
  out->text = *write_pretty_nested(tree, 2);  // the record's tree holds no binary data
  if (json_text_reads_back(tree)) {
    if (Result<TurnJournalRecord> read = read_turn_journal_record(tree)) out->read = std::move(*read);
  }
  return out;
}

// write_pretty(to_ordered_json(document)), from the texts of its records.
std::string journal_text(const TurnJournalDocument& document, const RecordTexts& records) {
  size_t size = 64 + document.schema_version.size() + document.saved_at.size();
  for (const auto& record : records) size += record->text.size() + 6;
  std::string out;
  out.reserve(size);
  out.append("{\n  \"schemaVersion\": ");
  append_json_string_to(out, document.schema_version);
  if (records.empty()) {
    out.append(",\n  \"records\": []");
  } else {
    out.append(",\n  \"records\": [");
    for (size_t i = 0; i < records.size(); ++i) {
      out.append(i == 0 ? "\n    " : ",\n    ");
      out.append(records[i]->text);
    }
    out.append("\n  ]");
  }
  out.append(",\n  \"savedAt\": ");
  append_json_string_to(out, document.saved_at);
  out.append("\n}");
  return out;
}

// The journals last read or written, each with its text: a read that finds
// the same bytes takes the document kept instead of parsing them again, so
// it gives exactly what the parse would. A written journal also keeps the
// text of each record, which the next write reuses for a record that did
// not change. Process-wide and thread-safe; the most recently used paths
// are kept, at most kKept of them and, but for the latest, within kKeptBytes
// of texts.
class KeptJournals {
 public:
  std::optional<TurnJournalDocument> find(const fs::path& path, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entry(path);
    if (it == kept_.end() || it->text != text) return std::nullopt;
    std::rotate(kept_.begin(), it, it + 1);
    Kept& kept = kept_.front();
    if (kept.document) return kept.document;
    // A written journal: its records as read back, and a read's checks.
    TurnJournalDocument document;
    document.schema_version = kept.schema_version;
    document.saved_at = kept.saved_at;
    document.records.reserve(kept.written.size());
    for (const auto& record : kept.written) document.records.push_back(*record->read);
    if (!check_document(document)) {
      kept_.erase(kept_.begin());
      return std::nullopt;
    }
    return document;
  }

  // What a read parsed from `text`.
  void keep(const fs::path& path, std::string text, const TurnJournalDocument& document) {
    std::lock_guard<std::mutex> lock(mutex_);
    Kept& kept = place(path);
    kept.text = std::move(text);
    kept.document = document;
    kept.written.clear();
    trim();
  }

  // The texts of `document`'s records: those of the journal last written at
  // `path` where a record is the one read back from there, the rest anew.
  RecordTexts texts_for(const fs::path& path, const TurnJournalDocument& document) {
    RecordTexts texts(document.records.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = entry(path); it != kept_.end()) {
        for (size_t i = 0; i < document.records.size(); ++i) {
          auto found = it->records.find(document.records[i].authority.run_id);
          if (found != it->records.end() && found->second->read == document.records[i]) texts[i] = found->second;
        }
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i]) texts[i] = record_text(document.records[i]);
    }
    return texts;
  }

  // `document` written at `path` as `text` from its records' `texts`: kept
  // when every part of the text reads back as written.
  void keep_written(const fs::path& path, std::string text, const TurnJournalDocument& document,
                    const RecordTexts& texts) {
    bool exact = is_valid_utf8(document.schema_version) && is_valid_utf8(document.saved_at);
    for (const auto& record : texts) exact = exact && record->read;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exact) {
      if (auto it = entry(path); it != kept_.end()) kept_.erase(it);
      return;
    }
    Kept& kept = place(path);
    kept.text = std::move(text);
    kept.document.reset();
    kept.schema_version = document.schema_version;
    kept.saved_at = document.saved_at;
    kept.written = texts;
    kept.records.clear();
    for (size_t i = 0; i < texts.size(); ++i) kept.records.emplace(document.records[i].authority.run_id, texts[i]);
    trim();
  }

 private:
  static constexpr size_t kKept = 8;
  static constexpr size_t kKeptBytes = 16 * 1024 * 1024;
  struct Kept {
    std::string path;
    std::string text;
    // What a read of `text` gives: the document parsed, or, once written,
    // the document's members and its records' texts.
    std::optional<TurnJournalDocument> document;
    std::string schema_version, saved_at;
    RecordTexts written;
    // The texts of the records last written, by run id. A record takes one
    // only when it equals the record read back from it, so they serve after
    // a later read too.
    std::unordered_map<std::string, std::shared_ptr<const RecordText>> records;
  };

  // Drops the least recent entries past the byte budget. REQUIRES: mutex_ held.
  void trim() {
    size_t bytes = 0;
    for (size_t i = 0; i < kept_.size(); ++i) {
      bytes += 2 * kept_[i].text.size();  // the text, and about as much in the document and record texts
      if (i > 0 && bytes > kKeptBytes) {
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i), kept_.end());
        return;
      }
    }
  }

  // REQUIRES: mutex_ held.
  std::vector<Kept>::iterator entry(const fs::path& path) {
    return std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.path == path.native(); });
  }

  // The entry of `path`, made the most recent; a new one may push out the
  // least recent. REQUIRES: mutex_ held.
  Kept& place(const fs::path& path) {
    auto it = entry(path);
    if (it == kept_.end()) {
      if (kept_.size() == kKept) kept_.pop_back();
      Kept fresh;
      fresh.path = path.native();
      kept_.insert(kept_.begin(), std::move(fresh));
      return kept_.front();
    }
    std::rotate(kept_.begin(), it, it + 1);
    return kept_.front();
  }

  std::mutex mutex_;
  std::vector<Kept> kept_;  // most recently used first
};

KeptJournals& kept_journals() {
  static KeptJournals* kept = new KeptJournals();  // never destroyed: workers may read at exit
  return *kept;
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
  if (std::optional<TurnJournalDocument> kept = kept_journals().find(path, *text)) return std::move(*kept);
  Result<TurnJournalDocument> document = parse_turn_journal_document(*text);
  if (!document) return fail(kTurnJournalInvalid);
  if (Status checked = check_document(*document); !checked) return checked.failure();
  kept_journals().keep(path, std::move(*text), *document);
  return document;
}

Status write_turn_journal(const fs::path& path, TurnJournalDocument& document, std::string_view protected_run_id,
                          const std::optional<TurnJournalAdmissionScope>& admission_scope) {
  document.saved_at = turn_journal_now();
  RecordTexts texts;
  auto evict = [&]() -> bool {
    std::optional<size_t> victim = eviction_candidate(document, protected_run_id, admission_scope);
    if (!victim) return false;
    document.records.erase(document.records.begin() + static_cast<std::ptrdiff_t>(*victim));
    if (!texts.empty()) texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(*victim));
    return true;
  };
  // The count needs no text; the size does.
  while (document.records.size() > kTurnJournalMaxRecords) {
    if (!evict()) return fail(kTurnJournalFull);
  }
  texts = kept_journals().texts_for(path, document);
  std::string text = journal_text(document, texts);
  while (text.size() > kTurnJournalMaxBytes) {
    if (!evict()) return fail(kTurnJournalFull);
    text = journal_text(document, texts);
  }

  // A file failure keeps its errno and step under the code, so that a
  // caller can name a full disk.
  auto unavailable = [](const Error& cause) {
    return Error{std::string(kTurnJournalUnavailable), cause.kind, cause.os_error, cause.step};
  };
  fs::path folder = path.parent_path();
  if (folder.empty()) return fail(kTurnJournalUnavailable);
  if (Status created = create_folder(folder, 0777); !created) return unavailable(created.failure());
  fs::path temporary = path;
  temporary += ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return Error{std::string(kTurnJournalUnavailable), ErrorKind::Io, errno, FileStep::RemoveStale};
  }

  ReplaceOptions options;
  options.temporary = temporary;
  if (Status replaced = replace_file(path, text, options); !replaced) return unavailable(replaced.failure());
  kept_journals().keep_written(path, std::move(text), document, texts);
  return {};
}

}  // namespace quillmar
