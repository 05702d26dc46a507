// What a turn's run left behind when it ended: the terminal evidence records,
// their bounds, JSON forms, digest and equality, and the classifier that keeps
// the provider failure from Pi's standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr size_t kMaxEvidenceOutputBytes = 131072;  // stdout, and stdout + stderr
inline constexpr size_t kMaxCapturedAtBytes = 64;
inline constexpr size_t kMaxProviderFailureBytes = 2048;
inline constexpr size_t kMaxAssistantTextBytes = 65536;
inline constexpr size_t kMaxEntryIdBytes = 512;
inline constexpr uint64_t kMaxEntryCount = 1000000;

// The turn's completed user/assistant exchange as Pi's session shows it.
struct TurnPiExecutionEvidence {
  std::string user_entry_id;
  std::string assistant_entry_id;
  std::string leaf_entry_id;  // the producer sets it to assistant_entry_id
  uint64_t entry_count = 0;
  std::string assistant_text;
  bool assistant_text_truncated = false;
  std::string started_at;
  std::string committed_at;

  bool operator==(const TurnPiExecutionEvidence&) const = default;
};

// The latest failure line kept from Pi's standard error, trimmed and cut.
struct TurnProviderFailureEvidence {
  std::string message;
  bool truncated = false;

  bool operator==(const TurnProviderFailureEvidence&) const = default;
};

// Equality covers every member, the four that are never written included:
// two evidences differing only in stdout can share a digest yet be unequal.
struct TurnTerminalEvidence {
  std::string stdout_text;  // read and compared, never written
  std::string stderr_text;  // read and compared, never written
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::string captured_at;
  std::optional<TurnPiExecutionEvidence> pi_execution;
  std::optional<TurnProviderFailureEvidence> provider_failure;

  bool operator==(const TurnTerminalEvidence&) const = default;
};

// The bounds every stored or accepted evidence meets.
bool valid_terminal_evidence(const TurnTerminalEvidence& evidence);

// The written form: "capturedAt", "piExecution" (null when none) and, only
// when present, "providerFailure". Give it to write_pretty or write_compact.
ordered_json to_ordered_json(const TurnTerminalEvidence& evidence);
ordered_json to_ordered_json(const TurnPiExecutionEvidence& execution);
ordered_json to_ordered_json(const TurnProviderFailureEvidence& failure);

// Strict readers: exact key sets, exact JSON types; only "piExecution" and
// "providerFailure" accept null. `where` is the value's path for messages.
Result<TurnTerminalEvidence> read_terminal_evidence(const ordered_json& value, std::string where = {});
Result<TurnPiExecutionEvidence> read_pi_execution_evidence(const ordered_json& value, std::string where = {});
Result<TurnProviderFailureEvidence> read_provider_failure_evidence(const ordered_json& value, std::string where = {});
// Parses `text` as one JSON value (no duplicate keys) and reads it.
Result<TurnTerminalEvidence> parse_terminal_evidence(std::string_view text);

// Lower-case hex SHA-256 of the compact written form.
std::string terminal_evidence_digest(const TurnTerminalEvidence& evidence);

// The provider failure of one Pi turn, from its standard-error lines. A plain
// value: the turn shares one capture between its standard-error reader and
// its worker behind one mutex of theirs.
class ProviderStderrCapture {
 public:
  // Takes one line without its line ending. A trimmed line that does not
  // start with "warning" and contains "error", "failed", "exceeded", "usage
  // limit" or "rate limit" (ASCII case ignored) becomes the kept failure.
  void observe(std::string_view line);

  // The latest failure line kept, or none.
  const std::optional<TurnProviderFailureEvidence>& failure() const { return failure_; }

 private:
  std::optional<TurnProviderFailureEvidence> failure_;
};

}  // namespace quillmar
