// TurnJournalAuthority: the identity of one turn in the turn journal, its
// validity rule, and its strict JSON form (all ten keys required, in the
// declared order; unknown or repeated keys refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kTurnJournalAuthorityVersion = "0.1.0";
// The code with which the journal refuses an authority that is not valid.
inline constexpr std::string_view kTurnJournalAuthorityInvalid = "turn_journal_authority_invalid";
inline constexpr size_t kJournalIdentifierMaxBytes = 512;
inline constexpr uint64_t kJournalGenerationMin = 1;
inline constexpr uint64_t kJournalGenerationMax = 1000000000;

struct TurnJournalAuthority {
  std::string schema_version;
  std::string journey_id;
  std::string run_id;  // names the record within its Journey's journal
  std::string turn_id;
  std::string thread_id;
  uint64_t generation = 0;
  std::string pi_session_id;
  std::string solvan_conversation_id;
  std::string harness_user_message_id;
  std::string harness_assistant_message_id;

  // Byte-for-byte on every string (schemaVersion included, no trimming, no
  // case folding, no normalisation), numerically on the generation.
  friend bool operator==(const TurnJournalAuthority&, const TurnJournalAuthority&) = default;
};

// schemaVersion "0.1.0", generation in 1..1000000000, and each of the eight
// identifiers an is_journal_identifier of at most 512 bytes.
bool is_valid_turn_journal_authority(const TurnJournalAuthority& authority);

// Reads the object at `value` (whose path is `where`, empty for a root).
// Validity is not tested here.
Result<TurnJournalAuthority> read_turn_journal_authority(const ordered_json& value, std::string where = {});

// parse_strict_json and then read_turn_journal_authority.
Result<TurnJournalAuthority> parse_turn_journal_authority(std::string_view text);

// The ten keys in declared order.
ordered_json turn_journal_authority_json(const TurnJournalAuthority& authority);

}  // namespace quillmar
