// The titles of a Journey's conversations: one normal form, one length rule,
// and two uniqueness checks, against the Desktop Conversation catalog alone
// and against it together with the Journey's Solvan conversations. Plain
// functions without state; callers hold whatever locks they need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kDesktopTitleTaken = "Another Desktop Conversation already uses this title.";
inline constexpr std::string_view kAssociatedTitleTaken = "Another Conversation already uses this title.";

// The words of `title` (the runs between Unicode White_Space) joined by
// single spaces; white space alone gives "". Idempotent.
std::string normalized_conversation_title(std::string_view title);

// True when the normal form `normal` holds 1 to 160 characters, counted as
// Unicode scalar values.
bool conversation_title_fits(std::string_view normal);

// What two titles are compared by: the full lower-case mapping of the normal
// form. Equal keys, byte for byte, clash; nothing else is folded.
std::string conversation_title_key(std::string_view title);

// Fails with kDesktopTitleTaken when an entry of `catalog` other than
// `excluded_conversation_id` has a string `title` with the key of `title`.
// An entry whose `conversationId` is not a string counts as having none, and
// none equals an absent exclusion, so such an entry is skipped when nothing is
// excluded. A catalog without an `entries` array has no titles.
Status ensure_unique_desktop_conversation_title(const ordered_json& catalog, std::string_view title,
                                                std::optional<std::string_view> excluded_conversation_id);

// The catalog check, then the Journey's Solvan conversations as the host
// lists them (100 at most): fails with kAssociatedTitleTaken when one that no
// generation of a catalog entry owns, other than `excluded_solvan_id`, has a
// string `title` with the key of `title`. Without an exclusion a host entry
// without a string id is never compared. The Journey id validator's and the
// host call's sentences pass on; a title is never accepted without the host.
Status ensure_unique_associated_conversation_title(solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                   const ordered_json& catalog, std::string_view title,
                                                   std::optional<std::string_view> excluded_desktop_id,
                                                   std::optional<std::string_view> excluded_solvan_id);

}  // namespace quillmar
