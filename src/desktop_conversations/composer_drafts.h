// The unsent text of every Composer, kept across restarts as one document,
// "composer-drafts.json" in the per-home state folder. The page builds and
// reads the document; here it is checked both ways and otherwise stored and
// returned byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kComposerDraftsFile = "composer-drafts.json";
inline constexpr uint64_t kComposerDraftsMaxBytes = 1048576;
inline constexpr size_t kComposerDraftsMaxEntries = 256;
inline constexpr size_t kComposerDraftKeyMaxBytes = 640;
inline constexpr size_t kComposerDraftMaxChars = 51200;

inline constexpr std::string_view kDraftsTooLarge = "Composer draft storage exceeds its size limit.";
inline constexpr std::string_view kDraftsMalformed = "Composer draft storage is malformed.";
inline constexpr std::string_view kDraftsInvalidShape = "Composer draft storage has an invalid shape.";
inline constexpr std::string_view kDraftsInvalidMetadata = "Composer draft storage has invalid metadata.";
inline constexpr std::string_view kDraftsInvalidEntries = "Composer draft storage has invalid entries.";
inline constexpr std::string_view kDraftsInvalidDraft = "Composer draft storage has an invalid draft.";
inline constexpr std::string_view kDraftsNotBoundedFile = "Composer draft storage is not a bounded regular file.";

// <state folder>/"composer-drafts.json"; a failure T of the state folder
// gives "Could not resolve app data directory: " T.
Result<std::filesystem::path> composer_drafts_path(BoundHome& home);

// Checks a document's text: at most 1,048,576 bytes of JSON, an object of
// exactly `schemaVersion` "1.0.0", an RFC 3339 `savedAt` and `drafts`, an
// object of at most 256 members whose keys are Journey-id shaped and at most
// 640 bytes and whose values are strings of 1 to 51,200 characters. Answers
// the parsed value, or the first rule's sentence.
Result<ordered_json> validate_composer_drafts_payload(std::string_view text);

// The stored document's text, checked; nothing when none is stored (no
// entry, a dangling link, or no permission to look). A symbolic link at the
// name is refused, never followed.
Result<std::optional<std::string>> load_composer_drafts_at(const std::filesystem::path& path);

// load_composer_drafts_at on the bound home's document.
Result<std::optional<std::string>> load_composer_drafts(BoundHome& home);

// Checks `payload` (before the home is looked at) and puts it unchanged in
// the bound home's document, through a staging file beside it
// ("composer-drafts.json.tmp") renamed over the document. Nothing is
// flushed. A failed save leaves the stored document as it was.
Status save_composer_drafts(BoundHome& home, std::string_view payload);

}  // namespace quillmar
