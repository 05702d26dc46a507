// The Journey registry "journey-registry.json": the validated local copy of
// the Solvan host's Journey tree, written only by publication and read by
// the page and the Journey preferences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kJourneyRegistryStagingFile = "journey-registry.refresh.tmp";
inline constexpr size_t kJourneyRegistryMaxBytes = 2097152;
inline constexpr size_t kJourneyRegistryMaxNodes = 10000;
// The deepest level a `children` list may have; `roots` is level 0.
inline constexpr size_t kJourneyRegistryMaxLevel = 16;

// The parsed registry document, or the first failing rule's sentence: size,
// JSON, authority (schemaVersion "0.1.0", or "0.2.0" with a 64-byte
// sourceVersion; source "solvan"; a non-empty syncedAt), roots, then the
// nodes in document order, depth first.
Result<ordered_json> validate_journey_registry_payload(std::string_view text);

// Checks the node list `nodes` at `level`: objects with a unique `id` and a
// `name` that are not blank, and `children` absent or a list one level
// deeper. `count` is the number of nodes seen so far and `ids` their ids.
Status validate_nodes(const ordered_json& nodes, size_t level, size_t& count, std::unordered_set<std::string>& ids);

// The compact registry text, every object's keys in byte order, of the
// host's tree object {roots, findings, ...} at `synced_at`; `findings` is
// left out when the host's list is empty. The text is validated.
Result<std::string> registry_from_tree(const ordered_json& tree, std::string_view synced_at);

// Validates `text` and replaces "journey-registry.json" of `state_dir` by it
// through the staging file "journey-registry.refresh.tmp"; a link or any
// other non-regular file at either name is refused. Returns the text read
// back from the file, validated again.
Result<std::string> publish_refreshed_journey_registry(const std::filesystem::path& state_dir, std::string_view text);

}  // namespace quillmar
