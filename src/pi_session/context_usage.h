// How full the model's context is for a conversation, from Pi's session
// file: the usage the provider reported on the newest usable assistant
// message of the active branch, plus a 4-bytes-per-token estimate of every
// message after it. Nothing here writes; no state, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// The longest session file the whole-file read accepts.
inline constexpr uint64_t kContextSessionMaxBytes = 1024ull * 1024 * 1024;

// Tokens of one usage value: "totalTokens" when above 0, else the sum of
// "input", "output", "cacheRead" and "cacheWrite" when above 0, else
// nullopt. Only non-negative JSON integers count; anything else is absent.
std::optional<uint64_t> calculate_pi_context_tokens(const ordered_json& usage);

// Estimated bytes of one message (the "message" object of an entry), by role.
uint64_t estimate_pi_message_bytes(const ordered_json& message);

// The inspection for a raw active branch (root first): an object with
// "status" ("available" / "waiting"), "reason" when waiting
// ("first_usage_pending" / "post_compaction_usage_pending") and "snapshot"
// ({"tokens", "providerModel", "estimated"} or null).
ordered_json inspect_pi_context_branch(const std::vector<ordered_json>& branch);

// The active branch of a session's text as inspect_pi_context_branch reads
// it: the entries from the branch's last compaction on as
// active_pi_session_entries gives them; before it, each compaction as
// {"type":"compaction"}, each message entry with only its message's "role",
// "provider", "model", "stopReason" and "usage", and null for the rest.
// inspect_pi_context_branch gives the same answer for it as for
// active_pi_session_entries, without building the earlier contents.
std::vector<ordered_json> pi_context_branch_entries(std::string_view session_text);

// Reads the file at `path` (its status followed through links) and inspects
// its active branch. A status failure gives {"status":"missing",
// "reason":"session_file_missing","snapshot":null}; a read failure, text that
// is not UTF-8 or a file above kContextSessionMaxBytes fails with
// "Could not read the mapped Pi session: " and the I/O text. Blocking.
Result<ordered_json> read_exact_pi_session_context_stats(const std::filesystem::path& path);

// The file read is line by line in parts of about this size, one thread a
// part; only the little the walk needs of each line is kept.
inline constexpr uint64_t kContextPartBytes = 4 * 1024 * 1024;

// The same read cut into `parts` parts (0: as the read above cuts it).
Result<ordered_json> read_pi_session_context_stats_in_parts(const std::filesystem::path& path, size_t parts);

}  // namespace quillmar
