// Retirement of the older conversation store: one record per Journey, with
// backups, under "journey-conversations" of the application-data folder.
// A record whose content proves it belongs to the Journey its name gives is
// deleted once a receipt says so; every other file stays, with a receipt
// that says why. Receipts go to "retired-parity-state"/"receipts". Safe to
// run at every start: a repeated run over an unchanged store retires
// nothing more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kLegacyParityNamespace = "journey-conversations";
inline constexpr const char* kRetiredParityFolder = "retired-parity-state";
inline constexpr const char* kRetirementReceiptsFolder = "receipts";

// The largest record that is read; a larger one is retained as invalid.
inline constexpr uint64_t kLegacyRecordMaxBytes = 134217728;

inline constexpr std::string_view kLegacyNamespaceUnsafe = "Legacy parity namespace is not a safe directory.";

struct LegacyParityRetirementSummary {
  uint64_t retired = 0;   // records deleted in this run
  uint64_t retained = 0;  // records left in place in this run
  ordered_json to_json() const;
};

// The receipt's file name for a record at `relative` (its path inside the
// namespace): every character but ASCII letters, digits and "-" becomes
// "_", then ".receipt.json".
std::string legacy_retirement_receipt_name(const std::filesystem::path& relative);

// Writes `receipt` pretty, keys ascending, at `path` through the staging
// file "<path>.tmp" (a stale entry there is removed, never followed),
// creating the folder. Nothing is flushed.
Status write_legacy_retirement_receipt(const std::filesystem::path& path, const ordered_json& receipt);

// The whole retirement under the application-data folder `app_data`. No
// namespace (or a dangling link) gives zero counts and creates nothing; a
// namespace that is not a real folder is refused. Stops at the first
// failure, keeping what was done before it. Empty subfolders are removed
// afterwards, deepest first; the namespace itself stays.
Result<LegacyParityRetirementSummary> retire_legacy_parity_state_at(const std::filesystem::path& app_data);

}  // namespace quillmar
