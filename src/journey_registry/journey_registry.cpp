/*
 * Checks registry text and puts accepted text in place as the stored file. A tree from the host
 * and a finished text both pass through one validator, which settles size, syntax and authority
 * before it walks the nodes. A host tree is first rebuilt as a document with just the top-level
 * members the registry keeps. Publication validates before it touches the disk, refuses unexpected
 * file types, swaps the staged file in and validates what it reads back, so a successful result
 * describes stored bytes.
 */
#include "journey_registry/journey_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "journey_registry/registry_path.h"
#include "journey_thread/thread_files.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/unicode.h"

namespace quillmar {

namespace {

// Also false when `object` is not a JSON object, since find then gives end().
bool is_string(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// Call this only after is_string succeeded for `key`: the iterator is used without a test for
// end(). The reference points into `object`, so it must not outlive it.
const std::string& string_at(const ordered_json& object, const char* key) {
  return object.find(key)->get_ref<const std::string&>();
}

// A string member that is not empty after trimming white space.
bool is_named(const ordered_json& node, const char* key) {
  return is_string(node, key) && !is_blank(string_at(node, key));
}

bool valid_authority(const ordered_json& document) {
  if (!document.is_object() || !is_string(document, "schemaVersion")) return false;
  const std::string& version = string_at(document, "schemaVersion");
  // Only "0.2.0" needs sourceVersion, and only its length is tested, in bytes. Under "0.1.0" that
  // member is not looked at, even when present.
  if (version == "0.2.0") {
    if (!is_string(document, "sourceVersion") || string_at(document, "sourceVersion").size() != 64) return false;
  } else if (version != "0.1.0") {
    return false;
  }
  if (!is_string(document, "source") || string_at(document, "source") != "solvan") return false;
  return is_string(document, "syncedAt") && !string_at(document, "syncedAt").empty();
}

// With `follow_first`, nothing found through links is fine; otherwise only
// nothing at all (lstat) is. Something found must itself be a regular file.
Status require_regular_if_present(const std::filesystem::path& path, const std::string& unsafe, bool follow_first) {
  struct stat st;
  if (follow_first && ::stat(path.c_str(), &st) != 0) return {};
  // lstat examines the entry itself, so a link to an existing regular file still fails the S_ISREG
  // test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (!follow_first && errno == ENOENT) return {};
    return fail(system_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(unsafe);
  return {};
}

}  // namespace

// `count` and `ids` go by reference through the recursion, so the node limit and the uniqueness of
// ids hold for the whole tree, not for one list. The level is tested before the list is looked at:
// a node at level 16 with an empty `children` list fails, because that list would be level 17.
Status validate_nodes(const ordered_json& nodes, size_t level, size_t& count, std::unordered_set<std::string>& ids) {
  if (level > kJourneyRegistryMaxLevel) return fail("Refreshed Journey registry is too deep.");
  for (const ordered_json& node : nodes) {
    // The increment comes first, so node 10000 passes and node 10001 fails.
    if (++count > kJourneyRegistryMaxNodes) return fail("Refreshed Journey registry has too many entries.");
    if (!node.is_object() || !is_named(node, "id")) return fail("Refreshed Journey registry contains an invalid id.");
    // Ids are compared as written, untrimmed: "a" and " a" are different. A parent's id is in the
    // set before its children are visited, so a child repeating it is refused.
    if (!ids.insert(string_at(node, "id")).second) return fail("Refreshed Journey registry contains duplicate ids.");
    if (!is_named(node, "name")) return fail("Refreshed Journey registry contains an invalid name.");
    auto children = node.find("children");
    if (children == node.end()) continue;
    if (!children->is_array()) return fail("Refreshed Journey children are invalid.");
    if (Status checked = validate_nodes(*children, level + 1, count, ids); !checked) return checked;
  }
  return {};
}

Result<ordered_json> validate_journey_registry_payload(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parse; exactly 2097152 bytes still pass.
  if (text.size() > kJourneyRegistryMaxBytes) return fail("Refreshed Journey registry is oversized.");
  Result<ordered_json> document = parse_strict_json(text);
  if (!document) return fail("Refreshed Journey registry is invalid JSON.");
  if (!valid_authority(*document)) return fail("Refreshed Journey registry authority is invalid.");
  auto roots = document->find("roots");
  if (roots == document->end() || !roots->is_array()) return fail("Refreshed Journey registry roots are invalid.");
  size_t count = 0;
  std::unordered_set<std::string> ids;
  if (Status checked = validate_nodes(*roots, 0, count, ids); !checked) return checked.failure();
  return document;
}

Result<std::string> registry_from_tree(const ordered_json& tree, std::string_view synced_at) {
  auto roots = tree.is_object() ? tree.find("roots") : tree.end();
  if (!tree.is_object() || roots == tree.end() || !roots->is_array()) {
    return fail("Solvan returned a Journey tree without roots.");
  }
  auto findings = tree.find("findings");
  if (findings == tree.end() || !findings->is_array()) return fail("Solvan returned a Journey tree without findings.");
  ordered_json document = ordered_json::object();
  // The host must send a findings list, but an empty one leaves no member behind; a list with
  // entries is copied whole.
  if (!findings->empty()) document["findings"] = *findings;
  document["roots"] = *roots;
  document["schemaVersion"] = "0.1.0";
  document["source"] = "solvan";
  document["syncedAt"] = synced_at;
  // Nested objects are sorted too, so the key order the host happened to use does not show in the
  // text. The order of list entries carries meaning and is kept.
  std::string text = write_compact(sorted_keys(document));
  if (Result<ordered_json> valid = validate_journey_registry_payload(text); !valid) return valid.failure();
  return text;
}

Result<std::string> publish_refreshed_journey_registry(const std::filesystem::path& state_dir, std::string_view text) {
  // A refused text ends here, with the folder and the stored file untouched.
  if (Result<ordered_json> valid = validate_journey_registry_payload(text); !valid) return valid.failure();
  if (Status made = create_folders(state_dir); !made) {
    return reworded(made.failure(), "Could not prepare Journey registry storage: " + made.error());
  }
  const std::filesystem::path target = state_dir / kJourneyRegistryFile;
  const std::filesystem::path staging = state_dir / kJourneyRegistryStagingFile;
  if (Status safe = require_regular_if_present(target, "Journey registry target is not a safe file.", true); !safe) {
    return safe.failure();
  }
  // A link at the staging name, dangling or not, is refused: the write below
  // must never land outside the state folder.
  if (Status safe = require_regular_if_present(staging, "Journey registry staging path is unsafe.", false); !safe) {
    return safe.failure();
  }
  // An ordinary leftover from a failed run is removed rather than refused; ENOENT just means there
  // was none.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return fail(system_text(errno));

  // Created or truncated with the default mode and not flushed; a staging
  // file left by a failure is removed by the next publication.
  ReplaceOptions options;
  options.temporary = staging;
  options.exclusive = false;
  options.mode = 0666;
  options.sync_file = false;
  options.sync_folder = false;
  options.keep_temporary_on_failure = true;
  if (Status replaced = replace_file(target, text, options); !replaced) {
    const Error& failure = replaced.failure();
    // Any step other than the rename is worded as a staging failure.
    const char* sentence = failure.step == FileStep::Rename ? "Could not publish Journey registry: "
                                                            : "Could not stage Journey registry: ";
    return fail(sentence + system_text(failure));
  }
  // The new file is already in place here, so an error from this read or the second validation
  // does not bring the earlier registry back.
  Result<std::string> back = read_text_following_links(target);
  if (!back) return reworded(back.failure(), "Could not verify Journey registry: " + back.error());
  if (Result<ordered_json> valid = validate_journey_registry_payload(*back); !valid) return valid.failure();
  return back;
}

}  // namespace quillmar
