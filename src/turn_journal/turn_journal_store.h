// The turn journal store: one file per Journey in the per-home state folder,
// read whole within fixed bounds, rewritten whole by atomic replacement, and
// trimmed by evicting retired turns when it outgrows its bounds.
//
// The store keeps the journals it last read or wrote with their texts: a
// read that finds the same bytes again gives the document kept without
// parsing them, and a write reuses the text of every record that did not
// change. What a read gives is always what parsing the file would give.
//
// Locking: every caller holds the Journey's journal stripe
// (turn_journal_stripe) from its first read to its last write; the functions
// of this header take only the store's own short lock over what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "support/poison_mutex.h"
#include "support/result.h"
#include "turn_journal/turn_journal_record.h"

namespace quillmar {

inline constexpr const char* kTurnJournalFolder = "turn-journal";
inline constexpr size_t kTurnJournalMaxRecords = 64;
inline constexpr uint64_t kTurnJournalMaxBytes = 8388608;
inline constexpr uint64_t kTurnJournalStripeKey = 0;

// At admission, the turn's Journey and thread: admitted and running records
// of that same thread become retirable.
struct TurnJournalAdmissionScope {
  std::string journey_id;
  std::string thread_id;
};

// The turn journals of the bound home: their files below its state folder,
// each guarded by its Journey's stripe.
struct TurnJournals {
  JourneyProjectionPersistenceState& stripes;
  BoundHome& home;
};

// The Journey's journal stripe: JourneyProjectionPersistenceState's stripe
// for (journey id, 0). Not reentrant; never taken while another stripe is held.
PoisonMutex& turn_journal_stripe(JourneyProjectionPersistenceState& stripes, std::string_view journey_id);

// <per-home state folder>/turn-journal/<journey id>.json. Fails with the
// Journey id validator's sentence, or "turn_journal_unavailable" when the
// per-home state folder cannot be resolved. Touches no journal file.
Result<std::filesystem::path> turn_journal_path(BoundHome& home, std::string_view journey_id);
// The same below a given per-home state folder.
Result<std::filesystem::path> turn_journal_path_at(const std::filesystem::path& home_state_folder,
                                                   std::string_view journey_id);

// Reads and checks the journal; never writes. Only a missing journal (a
// dangling symbolic link included) reads as an empty document stamped now;
// any other failure to examine the path is "turn_journal_unavailable". A
// symbolic link, folder or other non-regular file, more than
// kTurnJournalMaxBytes, more than kTurnJournalMaxRecords records, a reading
// rule or a record invariant broken: "turn_journal_invalid"; a stored
// authority that is not valid: "turn_journal_authority_invalid".
Result<TurnJournalDocument> read_turn_journal(const std::filesystem::path& path);

// Stamps `document.savedAt`, evicts retirable records while it outgrows the
// bounds, and replaces the file atomically with file and folder flushes. The
// record of `protected_run_id` is never evicted. On success exactly
// `document` is on disk; "turn_journal_full" when nothing is retirable (no
// write), "turn_journal_unavailable" on any file failure.
Status write_turn_journal(const std::filesystem::path& path, TurnJournalDocument& document,
                          std::string_view protected_run_id,
                          const std::optional<TurnJournalAdmissionScope>& admission_scope);

// is_valid_turn_journal_authority ("0.1.0", generation 1 to 1000000000, the
// eight identifiers 1 to 512 bytes of the identifier alphabet), else
// "turn_journal_authority_invalid".
Status validate_turn_journal_authority(const TurnJournalAuthority& authority);

// The current UTC time, RFC 3339 with milliseconds and "Z".
std::string turn_journal_now();

}  // namespace quillmar
