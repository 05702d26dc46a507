// The page's per-Journey log of settlement timings: "settlement-timings/
// <journey id>.json" in the per-home state folder, the newest 256 records
// within 2 MiB. A diagnostic nothing reads back: an unreadable log is
// replaced, and nothing is flushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kSettlementTimingsFolder = "settlement-timings";
inline constexpr std::string_view kSettlementTimingVersion = "0.1.0";
inline constexpr size_t kSettlementTimingRecords = 256;
inline constexpr size_t kSettlementTimingRecordMaxBytes = 32768;
inline constexpr size_t kSettlementTimingLogMaxBytes = 2097152;  // compact, without savedAt
// The largest old log that is read; the writer keeps it near 2 MiB.
inline constexpr uint64_t kSettlementTimingReadMaxBytes = 16777216;

inline constexpr std::string_view kSettlementTimingUnavailable = "settlement_timing_unavailable";
inline constexpr std::string_view kSettlementTimingInvalid = "settlement_timing_record_invalid";
inline constexpr std::string_view kSettlementTimingJourneyMismatch = "settlement_timing_record_journey_mismatch";
inline constexpr std::string_view kSettlementTimingOversized = "settlement_timing_record_oversized";

// Appends `record` to the Journey's log under the Journey's stripe (key 0).
// The caller holds SERIAL. Fails with the Journey id validator's sentence,
// one of the four codes above, and leaves the log as it was.
Status append_settlement_timing(JourneyProjectionPersistenceState& stripes, BoundHome& home,
                                std::string_view journey_id, const ordered_json& record);

}  // namespace quillmar
