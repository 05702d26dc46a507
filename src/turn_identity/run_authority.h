// RunAuthority and TurnCorrelation: the full identity of one turn as the page
// fixes it, their readers and their own shape checks. Pure: no file, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"
#include "turn_identity/turn_journal_authority.h"

namespace quillmar {

inline constexpr std::string_view kRunAuthorityVersion = "0.1.0";
inline constexpr std::string_view kTurnCorrelationVersion = "0.2.0";

inline constexpr std::string_view kCorrelationMismatch =
    "Turn correlation does not match the active Journey/Pi authority.";
inline constexpr std::string_view kShapeMismatch = "Run authority does not match its turn correlation.";
inline constexpr std::string_view kRunIdTooLong = "Run authority's run id is longer than 139 bytes.";
inline constexpr std::string_view kRunAuthorityNoThread = "Run authority has no thread.";
inline constexpr std::string_view kActivationReceiptMissing = "Dedicated activation receipt is missing.";
inline constexpr std::string_view kGenerationNoLongerActive = "Turn no longer matches the active dedicated generation.";
inline constexpr std::string_view kStagedConversationMissing = "Staged turn authority is missing its conversation.";
inline constexpr std::string_view kStagedLiveIdentityMissing = "Staged turn authority is missing its live identity.";
inline constexpr std::string_view kStagedIdentityMismatch =
    "Staged turn no longer matches the live conversation identity.";
inline constexpr std::string_view kStagedTurnsMissing = "Staged reconciliation turns are missing.";
inline constexpr std::string_view kStagedTurnMissing = "Staged reconciliation does not contain the correlated turn.";

// The longest run id a turn may carry: the journal's receipt ids are at most
// 160 bytes, and the longest it builds from a run id, "inactive-interrupted-"
// or "terminal-" ... "-spawnfailed", add 21 bytes to it.
inline constexpr size_t kRunIdMaxBytes = 139;

// The part of a turn's identity that also travels to Pi with the turn. Each
// member has a twin of the same name in the RunAuthority.
struct TurnCorrelation {
  std::string schema_version;
  std::string journey_id;
  std::optional<std::string> thread_id;
  std::string harness_conversation_id;
  std::string pi_session_id;
  uint64_t generation = 0;
  std::optional<std::string> activation_receipt_activated_at;
  std::string turn_id;
  std::string run_id;
  std::string harness_user_message_id;
  std::string harness_assistant_message_id;
  std::optional<std::string> solvan_conversation_id;
};

struct RunAuthority {
  std::string schema_version;
  TurnCorrelation correlation;
  std::string journey_id;
  std::string run_id;  // one Pi invocation for this turn
  std::string turn_id;
  std::string thread_id;
  std::string harness_conversation_id;  // equals thread_id in every valid authority
  uint64_t generation = 0;
  std::string pi_session_id;
  std::string pi_session_file;  // absolute, ending in ".jsonl"
  std::string solvan_conversation_id;
  std::string activation_receipt_activated_at;
  std::string harness_user_message_id;
  std::string harness_assistant_message_id;
};

// The registry's inspection identity of a run has the journal authority's ten
// keys and values.
using RegistryAuthorityInspection = TurnJournalAuthority;

// Lenient readers for the records as the page sends them: an object whose
// undeclared keys are ignored, or an array of exactly the values in declared
// order (12 for a correlation, 14 for a run authority; the nested correlation
// may take either form). Required keys must be present and not null; an
// optional one absent or null is absent. Strings must be JSON strings and
// `generation` a JSON integer in the unsigned 64-bit range. Values are not
// otherwise tested. Errors name the key by its path from `where`.
Result<TurnCorrelation> read_turn_correlation(const ordered_json& value, const std::string& where = {});
Result<TurnCorrelation> read_turn_correlation(const nlohmann::json& value, const std::string& where = {});
Result<RunAuthority> read_run_authority(const ordered_json& value, const std::string& where = {});
Result<RunAuthority> read_run_authority(const nlohmann::json& value, const std::string& where = {});

// The correlation's own checks: version "0.2.0", the message and run ids
// non-blank, thread id, Solvan conversation id and activation time present
// and non-blank (kCorrelationMismatch); then the Journey id and Pi session id
// validators, whose sentences pass unchanged.
Status validate_turn_correlation(const TurnCorrelation& correlation);

// Version "0.1.0", every twin equal byte for byte (the correlation's
// optional twins present), and a non-blank session file (kShapeMismatch);
// then validate_turn_correlation.
Status validate_run_authority_shape(const RunAuthority& authority);

// The turn's journal identity: schemaVersion "0.1.0" and the run authority's
// own top-level values. Never fails.
TurnJournalAuthority journal_authority(const RunAuthority& authority);

// The correlation (version "0.2.0") that agrees with the run authority's
// own top-level values. Never fails.
TurnCorrelation matching_correlation(const RunAuthority& authority);

// True when both agree byte for byte on journeyId, runId, turnId, threadId,
// generation, piSessionId, solvanConversationId, harnessUserMessageId and
// harnessAssistantMessageId; schemaVersion is not compared.
bool exact_steering_authority_matches(const RegistryAuthorityInspection& entry, const RunAuthority& request);

}  // namespace quillmar
