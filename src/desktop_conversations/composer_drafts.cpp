/*
 * Checks the composer drafts document and moves it between memory and its file in the state
 * folder. Loading and saving both go through the one validator, so text that a save accepts is
 * text a later load accepts too. The parsed value serves only for the check: what is stored or
 * returned is the original text, not JSON written out again. Loading looks at the name first, then
 * reads with a size bound, then checks encoding and content; saving checks content before it
 * touches the disk.
 */
#include "desktop_conversations/composer_drafts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "journey_ids/journey_ids.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/staged_replace.h"
#include "support/time.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error failure(std::string_view sentence) { return fail(std::string(sentence)); }

// A key of `drafts`: names one Composer, so it is shaped like a Journey id.
bool acceptable_key(const std::string& key) {
  // The length is counted in bytes, while a draft's length is counted in characters.
  return key.size() <= kComposerDraftKeyMaxBytes && sanitize_journey_id(key).ok();
}

// Counts characters, not bytes: a draft of 51,200 four-byte characters takes 204,800 bytes, so
// about five of that size already fill the document's 1,048,576 bytes. An empty string is refused,
// so a Composer without text must have no member at all.
bool acceptable_draft(const ordered_json& value) {
  if (!value.is_string()) return false;
  const size_t chars = utf8_length(value.get_ref<const std::string&>());
  return chars >= 1 && chars <= kComposerDraftMaxChars;
}

}  // namespace

Result<fs::path> composer_drafts_path(BoundHome& home) {
  const Result<fs::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  return *state / kComposerDraftsFile;
}

Result<ordered_json> validate_composer_drafts_payload(std::string_view text) {
  // Tested before parsing, so the parser never works on more than the bound.
  if (text.size() > kComposerDraftsMaxBytes) return failure(kDraftsTooLarge);
  Result<ordered_json> parsed = parse_strict_json(text);
  if (!parsed) return failure(kDraftsMalformed);
  const ordered_json& document = *parsed;
  // Exactly three members, and the checks below ask for three different names, so a document with
  // an unknown extra member is refused here or there.
  if (!document.is_object() || document.size() != 3) return failure(kDraftsInvalidShape);

  const std::string* saved_at = json_text_member(document, "savedAt");
  if (!json_text_is(json_member(document, "schemaVersion"), "1.0.0") || saved_at == nullptr ||
      !parse_rfc3339(*saved_at)) {
    return failure(kDraftsInvalidMetadata);
  }
  const ordered_json* drafts = json_member(document, "drafts");
  // An empty `drafts` object passes: no unsent text is a valid state to store.
  if (drafts == nullptr || !drafts->is_object() || drafts->size() > kComposerDraftsMaxEntries) {
    return failure(kDraftsInvalidEntries);
  }
  // In ascending key order, so the first bad member is the same whatever
  // order the page wrote.
  std::vector<const std::string*> keys;
  // Pointers to the keys inside `parsed`, not copies; they hold as long as the document is not
  // changed.
  keys.reserve(drafts->size());
  for (auto it = drafts->begin(); it != drafts->end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* key : keys) {
    // One bad member refuses the whole document; none is dropped to keep the others.
    if (!acceptable_key(*key) || !acceptable_draft(drafts->at(*key))) return failure(kDraftsInvalidDraft);
  }
  return parsed;
}

Result<std::optional<std::string>> load_composer_drafts_at(const fs::path& path) {
  struct stat st;
  // stat follows a link, so a link to nothing counts as absent here, while a link to an existing
  // file goes on to the next check.
  if (fault_injected(FaultPoint::Examine) || ::stat(path.c_str(), &st) != 0) {
    // Absent (a dangling link included), or not ours to look at: no drafts.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return std::optional<std::string>();
    return fail("Could not inspect Composer draft storage: " + system_text(errno));
  }
  // lstat looks at the name itself. A link that passed stat shows up as a link now, is not a
  // regular file, and is refused below.
  if (::lstat(path.c_str(), &st) != 0) return fail("Could not inspect Composer draft storage: " + system_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kComposerDraftsMaxBytes) {
    return failure(kDraftsNotBoundedFile);
  }
  // The bound is given again because the file can grow or be replaced after it was examined; those
  // two outcomes get the same sentence as the check above.
  Result<std::string> text = read_bounded_file(path, kComposerDraftsMaxBytes);
  if (!text) {
    const ErrorKind kind = text.failure().kind;
    if (kind == ErrorKind::NotRegularFile || kind == ErrorKind::TooLarge) return failure(kDraftsNotBoundedFile);
    return fail("Could not load Composer drafts: " + system_text(text.failure()));
  }
  // Tested apart from the validator so that wrong encoding gets its own sentence and is not
  // reported as malformed JSON.
  if (!is_valid_utf8(*text)) return fail("Could not load Composer drafts: the file is not UTF-8 text");
  if (Result<ordered_json> valid = validate_composer_drafts_payload(*text); !valid) return valid.failure();
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> load_composer_drafts(BoundHome& home) {
  Result<fs::path> path = composer_drafts_path(home);
  if (!path) return path.failure();
  return load_composer_drafts_at(*path);
}

Status save_composer_drafts(BoundHome& home, std::string_view payload) {
  if (Result<ordered_json> valid = validate_composer_drafts_payload(payload); !valid) return valid.failure();
  Result<fs::path> target = composer_drafts_path(home);
  if (!target) return target.failure();
  const fs::path& path = *target;
  // The folder may not exist before the first save, so it is made before the staging file is
  // written into it.
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("Composer draft path has no parent.");
  if (Status made = create_folder(folder, 0777); !made) {
    return fail("Could not create Composer draft directory: " + system_text(made.failure()));
  }
  fs::path staged = path;
  // Replacing the extension takes ".json" off and puts ".json.tmp" on, which keeps the staging
  // file in the document's own folder. A rename works only within one file system, so it must stay
  // there.
  staged.replace_extension("json.tmp");
  return replace_through_staging(path, staged, payload,
                                 "Could not stage Composer drafts: ", "Could not publish Composer drafts: ");
}

}  // namespace quillmar
