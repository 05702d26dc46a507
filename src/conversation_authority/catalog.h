// The Desktop Conversation catalog of one Journey: "catalog.json" in
// "conversation-spaces"/<journeyId> of the per-home state folder, handled as
// a generic JSON value. The reader checks the members that the thread
// authority relies on and returns the document as parsed; members it does
// not name are neither required nor refused, and every rewrite keeps them.
//
// The one writer: the whole document pretty-printed with every object's
// keys in ascending byte order, never more than kCatalogMaxBytes, replaced
// durably while the Journey's stripe with key 0 is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "home_state/home_state.h"
#include "journey_persistence/persistence_stripes.h"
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
inline constexpr std::string_view kCatalogFull = "Desktop Conversation catalog is full.";
inline constexpr std::string_view kCatalogMutationUnavailable = "Desktop Conversation catalog mutation is unavailable.";

// The stripe key of the catalog (shared with the Journey's turn journal).
inline constexpr uint64_t kCatalogStripeKey = 0;

// <state>/"conversation-spaces"/<journeyId>/"catalog.json", without touching
// the disk. Fails only with sanitize_journey_id's sentence.
Result<std::filesystem::path> desktop_conversation_catalog_path_at(const std::filesystem::path& state,
                                                                   std::string_view journey_id);

// The same under the bound home's state folder. The id is validated first; a
// failure T of the state folder gives "Could not resolve app data
// directory: " T.
Result<std::filesystem::path> desktop_conversation_catalog_path(BoundHome& home, std::string_view journey_id);

// Reads and checks the catalog at `path`, which `journey_id` chose; that id is
// compared byte for byte with the document's, the entries' and the receipts'
// `journeyId`. Nothing at the path gives the empty catalog ("1.0.0", the id,
// no entries) and creates nothing. A symbolic link or anything else that is
// not a regular file is refused. Takes no lock; writers replace the file by
// rename, so a reader sees a whole old or new document.
Result<ordered_json> load_desktop_conversation_catalog_at(const std::filesystem::path& path,
                                                          std::string_view journey_id);

// The bytes the writer stores for `catalog`: pretty-printed, every object's
// keys in ascending byte order.
std::string serialize_desktop_conversation_catalog(const ordered_json& catalog);

// Writes `catalog` over the file at `path` through write_durable_projection_at
// with the next number of `stripes`' sequence. Bytes over kCatalogMaxBytes are
// refused before anything is written: kCatalogFull with kind TooLarge, the
// file unchanged. A failed write gives the durable writer's failure (its
// code; the old file in place, or the new one when only the folder flush
// failed).
// REQUIRES: the Journey's stripe with kCatalogStripeKey held.
Status write_desktop_conversation_catalog_at(JourneyProjectionPersistenceState& stripes,
                                             const std::filesystem::path& path, const ordered_json& catalog);

// One read-modify-write of the catalog of `journey_id` at `path`, with the
// Journey's stripe with kCatalogStripeKey held throughout: a broken stripe
// gives kCatalogMutationUnavailable at once; then the catalog is read (the
// reader's sentences), `change` edits it in place (its failure ends the edit
// and nothing is written) and the whole document is written back. A failed
// write gives `write_failure`, except kCatalogFull, which is passed on.
Status update_desktop_conversation_catalog_at(JourneyProjectionPersistenceState& stripes,
                                              const std::filesystem::path& path, std::string_view journey_id,
                                              const std::function<Status(ordered_json& catalog)>& change,
                                              std::string_view write_failure);

}  // namespace quillmar
