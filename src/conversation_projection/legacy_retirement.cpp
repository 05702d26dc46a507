/*
 * Empties the old conversation store of records whose content confirms the Journey in their file
 * name. The tree is listed in full first, then the files are judged and handled one by one, and
 * the emptied folders go last. A record to be deleted gets its receipt twice at the same path, as
 * approved before the deletion and as retired after it, so a run cut short between the two still
 * leaves a trace of the decision. The first failure ends the run, and deletions already made
 * stand.
 */
#include "conversation_projection/legacy_retirement.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "journey_ids/journey_ids.h"
#include "support/files.h"
#include "support/staged_replace.h"
#include "support/time.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProjectionClass = "journey_conversation_projection";
constexpr std::string_view kBackupClass = "journey_conversation_backup";

Error os_failure(int error) { return fail(system_text(error)); }

// The Journey a record's file name speaks for: "alpha.json" and
// "alpha.json.1700000000" both give "alpha"; a name without ".json" gives
// nothing.
std::optional<std::string> journey_of_name(const std::string& name) {
  // The suffix test goes first, so "a.json.b.json" gives "a.json.b". Only names with another
  // ending are cut at their first ".json.".
  if (name.ends_with(".json")) return name.substr(0, name.size() - 5);
  if (size_t at = name.find(".json."); at != std::string::npos) return name.substr(0, at);
  return std::nullopt;
}

// The namespace root is in neither list, which is why the clean-up at the end leaves it in place.
struct Walk {
  std::vector<fs::path> candidates;                  // in the order found
  std::vector<std::pair<size_t, fs::path>> folders;  // depth, path
};

// Lists the namespace and every folder below it, never following a link.
Result<Walk> walk_namespace(const fs::path& root) {
  Walk walk;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    // Has to be a copy: pop_back destroys the stack element, and the path is still needed for each
    // entry read below.
    const fs::path folder = stack.back();
    stack.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return os_failure(errno);
    for (;;) {
      // readdir returns null both at the end of the folder and on an error. Only errno tells them
      // apart, so it is cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          // Saved before closedir, which may overwrite errno.
          const int error = errno;
          ::closedir(dir);
          return os_failure(error);
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path path = folder / std::string(name);
      struct stat st;
      // lstat describes a link itself, so a link to a folder becomes a candidate and is not
      // entered. This keeps the walk inside the namespace.
      if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        ::closedir(dir);
        return os_failure(error);
      }
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(path);
        // Depth is the number of path components: "/d/journey-conversations/a" counts 4 and a
        // folder inside it 5. Only the order matters, as the clean-up removes larger depths first.
        walk.folders.emplace_back(std::distance(path.begin(), path.end()), path);
      } else {
        walk.candidates.push_back(path);
      }
    }
    ::closedir(dir);
  }
  return walk;
}

enum class Verdict { Retire, InvalidRecord, JourneyMismatch, UnsafeFileType };

const char* reason_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::Retire:
      return "superseded_by_dedicated_thread";
    case Verdict::InvalidRecord:
      return "invalid_record";
    case Verdict::JourneyMismatch:
      return "journey_authority_mismatch";
    case Verdict::UnsafeFileType:
      return "unsafe_file_type";
  }
  return "invalid_record";
}

// What the record at `path`, examined as `st`, proves about `journey_id`.
Verdict judge_record(const fs::path& path, const struct stat& st, const std::string& journey_id) {
  // Tested before the file is opened, so a link, FIFO or device is never read. An oversized,
  // unreadable, non-UTF-8 or non-JSON file then counts as an invalid record.
  if (!S_ISREG(st.st_mode)) return Verdict::UnsafeFileType;
  Result<std::string> text = read_bounded_file(path, kLegacyRecordMaxBytes);
  if (!text || !is_valid_utf8(*text)) return Verdict::InvalidRecord;
  Result<ordered_json> record = parse_strict_json(*text);
  if (!record) return Verdict::InvalidRecord;
  // A record that parses but has no conversation object gets the same verdict as one that names
  // another Journey. Deletion needs positive proof, and a missing id is none.
  const ordered_json* conversation = json_member(*record, "conversation");
  if (conversation != nullptr && conversation->is_object() &&
      json_text_equals(*conversation, "journeyId", journey_id)) {
    return Verdict::Retire;
  }
  return Verdict::JourneyMismatch;
}

ordered_json receipt_of(const std::string& journey_id, std::string_view path_class, Verdict verdict,
                        const std::string& retired_at, std::string_view status) {
  return ordered_json{{"journeyId", journey_id}, {"pathClass", path_class},  {"reasonCode", reason_of(verdict)},
                      {"retiredAt", retired_at}, {"schemaVersion", "1.0.0"}, {"status", status}};
}

}  // namespace

ordered_json LegacyParityRetirementSummary::to_json() const {
  return ordered_json{{"retired", retired}, {"retained", retained}, {"alreadyRetired", 0}};
}

// Folder separators and dots turn into "_" as well, so "old/alpha.json" gives
// "old_alpha_json.receipt.json" and receipts from subfolders lie side by side in one folder.
std::string legacy_retirement_receipt_name(const fs::path& relative) {
  const std::string text = lossy_utf8(relative.string());
  std::string name;
  size_t at = 0;
  while (at < text.size()) {
    // next_scalar moves `at` past the character it returns, so a multi-byte character becomes one
    // "_" and not one for each byte.
    const char32_t c = next_scalar(text, &at);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(kept ? static_cast<char>(c) : '_');
  }
  return name + ".receipt.json";
}

Status write_legacy_retirement_receipt(const fs::path& path, const ordered_json& receipt) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("Legacy retirement receipt path has no parent.");
  if (Status made = create_folder(folder, 0777); !made) {
    return fail("Could not create retirement receipt directory: " + system_text(made.failure()));
  }
  fs::path staged = path;
  // Replaces the final ".json", so "x.receipt.json" is staged as "x.receipt.json.tmp" in the same
  // folder.
  staged.replace_extension("json.tmp");
  return replace_through_staging(path, staged, write_pretty(sorted_keys(receipt)),
                                 "Could not stage retirement receipt: ", "Could not publish retirement receipt: ");
}

Result<LegacyParityRetirementSummary> retire_legacy_parity_state_at(const fs::path& app_data) {
  const fs::path root = app_data / kLegacyParityNamespace;
  const fs::path receipts = app_data / kRetiredParityFolder / kRetirementReceiptsFolder;
  LegacyParityRetirementSummary summary;

  struct stat st;
  // stat follows links, so a dangling link ends here with zero counts like a missing folder. The
  // lstat after it looks at the entry itself, which makes a link to a real folder fail the
  // directory test.
  if (::stat(root.c_str(), &st) != 0) return summary;
  if (::lstat(root.c_str(), &st) != 0) return os_failure(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kLegacyNamespaceUnsafe));

  // Listing everything before the first deletion means no folder is being read while its entries
  // go, and a failed listing leaves the store untouched.
  Result<Walk> walk = walk_namespace(root);
  if (!walk) return walk.failure();

  for (const fs::path& candidate : walk->candidates) {
    const std::string name = candidate.filename().string();
    if (!is_valid_utf8(name)) {
      // No receipt is written for this name or for one whose Journey id is refused below; both
      // only add to the retained count.
      ++summary.retained;
      continue;
    }
    const std::optional<std::string> journey_id = journey_of_name(name);
    // A name that gives no Journey is passed over entirely: no count and no receipt. Its folder
    // stays, because it still holds the file.
    if (!journey_id) continue;
    if (!sanitize_journey_id(*journey_id)) {
      ++summary.retained;
      continue;
    }
    const fs::path relative = candidate.lexically_relative(root);
    // lexically_relative gives an empty path when the two are unrelated and a leading ".." when
    // the candidate lies outside the root.
    if (relative.empty() || *relative.begin() == "..") return fail("Legacy parity path escaped its namespace.");
    const fs::path receipt_path = receipts / legacy_retirement_receipt_name(relative);

    // Examined again because the listing kept no file types. A file that has vanished since then
    // stops the run.
    if (::lstat(candidate.c_str(), &st) != 0) return os_failure(errno);
    const Verdict verdict = judge_record(candidate, st, *journey_id);
    const std::string retired_at = format_rfc3339_millis(now_utc());
    const bool top_level = std::distance(relative.begin(), relative.end()) == 1;
    // Only a name ending in ".json" directly in the namespace is a projection.
    // "alpha.json.1700000000" and "old/alpha.json" are both classed as backups.
    const std::string_view path_class = top_level && name.ends_with(".json") ? kProjectionClass : kBackupClass;

    if (verdict != Verdict::Retire) {
      Status written = write_legacy_retirement_receipt(
          receipt_path, receipt_of(*journey_id, path_class, verdict, retired_at, "retained"));
      if (!written) return written.failure();
      ++summary.retained;
      continue;
    }
    // Has to succeed before the file is removed, so nothing is deleted without a receipt. If the
    // removal fails, the approved receipt stays, and a later run judges the file anew and replaces
    // it.
    Status approved = write_legacy_retirement_receipt(
        receipt_path, receipt_of(*journey_id, path_class, verdict, retired_at, "approved_for_retirement"));
    if (!approved) return approved.failure();
    if (Status removed = remove_file(candidate); !removed) {
      return fail("Could not retire legacy parity projection: " + system_text(removed.failure()));
    }
    // Replaces the approved receipt at the same path, with the same `retired_at`. If this write
    // fails, the file is already gone and the run ends with an error.
    Status retired = write_legacy_retirement_receipt(
        receipt_path, receipt_of(*journey_id, path_class, verdict, retired_at, "retired"));
    if (!retired) return retired.failure();
    ++summary.retired;
  }

  // Emptied folders go, deepest first; one that still holds something stays.
  std::stable_sort(walk->folders.begin(), walk->folders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // rmdir refuses a folder that is not empty, so retained files are not at risk and the result can
  // be ignored. Children have to go before parents, or a parent holding only empty folders would
  // stay.
  for (const auto& folder : walk->folders) ::rmdir(folder.second.c_str());
  return summary;
}

}  // namespace quillmar
