// Whether an append item still belongs to its thread generation: the
// thread's recorded authority, the build's runtime channel and either the
// generation's stored conversation projection (a page-built item) or its Pi
// session (a Pi-backed item). Reads files, never writes; no lock of its own
// (callers hold SERIAL, the post-frontier check also the outbox lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kAuthorityMissing = "solvan_append_authority_missing";
inline constexpr std::string_view kAuthorityInvalid = "solvan_append_authority_invalid";
inline constexpr std::string_view kThreadAuthorityMismatch = "solvan_append_thread_authority_mismatch";
inline constexpr std::string_view kAppendProjectionAuthorityMismatch = "solvan_append_projection_authority_mismatch";
inline constexpr std::string_view kMessageAuthorityMismatch = "solvan_append_message_authority_mismatch";
inline constexpr std::string_view kPiAuthorityMismatch = "solvan_append_pi_authority_mismatch";
inline constexpr std::string_view kPiSessionUnavailable = "solvan_append_pi_session_unavailable";
inline constexpr std::string_view kPiSessionInvalid = "solvan_append_pi_session_invalid";
inline constexpr std::string_view kPiTurnMissing = "solvan_append_pi_turn_missing";
inline constexpr std::string_view kPiMessageMismatch = "solvan_append_pi_message_mismatch";

// Nothing when `item` (one validate_solvan_append_item accepted) belongs to
// its thread generation; else one of the codes above, "solvan_append_item_
// invalid", the runtime channel's sentence or the projection path's error,
// unchanged. The projection is read within kProjectionMaxBytes and the Pi
// session within the journal's session bound, neither through a final link
// nor blocking; a file refused so is one that cannot be read.
Status validate_outbox_generation_authority(BoundHome& home, const ordered_json& item);

// The member `inner` of the member `outer` of `value` is the string `want`.
bool nested_text_is(const ordered_json& value, std::string_view outer, std::string_view inner, std::string_view want);

// The stored conversation projection of a thread generation under the
// per-home state folder, parsed: the path's error unchanged, `missing` when
// the file is no regular UTF-8 file of at most kProjectionMaxBytes (read
// without following a final link and without blocking), `invalid` when it
// is not JSON. The document is shared with the projections kept by their
// bytes (projection_documents.h).
Result<std::shared_ptr<const ordered_json>> read_generation_projection(const std::filesystem::path& home_state,
                                                                       std::string_view journey_id,
                                                                       std::string_view thread_id, uint64_t generation,
                                                                       std::string_view missing,
                                                                       std::string_view invalid);

}  // namespace quillmar
