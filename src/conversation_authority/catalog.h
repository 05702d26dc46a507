// The Desktop Conversation catalog of one Journey: "catalog.json" in
// "conversation-spaces"/<journeyId> of the per-home state folder, handled as
// a generic JSON value. The reader checks the members that the thread
// authority relies on and returns the document as parsed; members it does
// not name are neither required nor refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kConversationSpacesFolder = "conversation-spaces";
inline constexpr const char* kCatalogFileName = "catalog.json";
inline constexpr uint64_t kCatalogMaxBytes = 1048576;
inline constexpr size_t kCatalogMaxEntries = 100;
inline constexpr size_t kThreadMaxGenerations = 100;
inline constexpr size_t kConversationTitleMaxChars = 160;

inline constexpr std::string_view kCatalogStorageInvalid = "Desktop Conversation catalog storage is invalid.";
inline constexpr std::string_view kCatalogTooLarge = "Desktop Conversation catalog exceeded its bounded size.";
inline constexpr std::string_view kCatalogInvalid = "Desktop Conversation catalog is invalid.";
inline constexpr std::string_view kCatalogJourneyInvalid = "Desktop Conversation catalog Journey authority is invalid.";
inline constexpr std::string_view kCatalogEntryIncomplete =
    "Desktop Conversation catalog contains incomplete authority.";
inline constexpr std::string_view kCatalogGenerationInvalid = "Desktop Conversation generation authority is invalid.";
inline constexpr std::string_view kCatalogActiveGenerationInvalid =
    "Desktop Conversation active generation authority is invalid.";

// Reads and checks the catalog at `path`, which `journey_id` chose; that id is
// compared byte for byte with the document's, the entries' and the receipts'
// `journeyId`. Nothing at the path gives the empty catalog ("1.0.0", the id,
// no entries) and creates nothing. A symbolic link or anything else that is
// not a regular file is refused. Takes no lock; writers replace the file by
// rename, so a reader sees a whole old or new document.
Result<ordered_json> load_desktop_conversation_catalog_at(const std::filesystem::path& path,
                                                          std::string_view journey_id);

}  // namespace quillmar
