/*
 * Builds the bundle that tells the page which projections a Journey's manifest lists, without
 * reading any projection itself. load_journey_projections_at resolves the project folder, probes
 * for the manifest and hands an existing one to projection_manifest_coordinates_at, which checks
 * it and returns its member names. The three projection slots stay null whatever the manifest
 * holds; the outcome is carried by `errors`.
 */
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <memory>

#include "journey_ids/journey_ids.h"
#include "journey_workspace/journey_preferences.h"
#include "journey_workspace/workspace_readers.h"
#include "journey_workspace/workspace_rules.h"
#include "support/files.h"
#include "support/panic.h"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kOperational = "oskel:operational";
constexpr const char* kRecognisedKinds[] = {kOperational, "quillmar-synthesis:tactical",
                                            "quillmar-synthesis:strategic"};

// The member names of the manifest's `projections`, or the refusal's text.
Result<std::vector<std::string>> projection_manifest_coordinates_at(const fs::path& root, std::string_view journey_id) {
  const fs::path solvan = root / ".solvan";
  const fs::path projections = solvan / "projections";
  const fs::path manifest = projections / "current.json";
  // lstat spares just the last component and follows links in those before it, so the levels are
  // examined from the outside in: .solvan is known not to be a link before anything below it is
  // looked at.
  for (const fs::path& level : {solvan, projections, manifest}) {
    struct stat st;
    if (::lstat(level.c_str(), &st) != 0) return fail("Could not inspect the Journey projection manifest.");
    if (S_ISLNK(st.st_mode)) return fail("Journey projection state cannot use symbolic links.");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(manifest, ec);
  if (ec) return fail("Could not resolve the Journey projection manifest.");
  // This compares components as text, so `root` must already be canonical; the caller passes what
  // bounded_documentation_root returned.
  if (!path_within(canonical, root)) return fail("Journey projection manifest escaped the registered Journey.");
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0) return fail("Could not inspect the Journey projection manifest.");
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kWorkspacePreviewMaxBytes) {
    return fail("Journey projection manifest is unavailable or oversized.");
  }
  Result<std::string> text = read_bounded_file(canonical, kWorkspacePreviewMaxBytes);
  if (!text) {
    // A file that grows past the limit after the stat above is caught here and gets the same text.
    if (text.failure().kind == ErrorKind::TooLarge)
      return fail("Journey projection manifest is unavailable or oversized.");
    return fail("Could not read the Journey projection manifest.");
  }
  // Lenient: a preview of a file the workspace's tools write, of which only `journeyId` is read.
  nlohmann::json document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return fail("Journey projection manifest is invalid.");
  auto id = document.is_object() ? document.find("journeyId") : document.end();
  if (!document.is_object() || id == document.end() || !id->is_string() ||
      id->get_ref<const std::string&>() != journey_id) {
    return fail("Journey projection manifest belongs to another Journey.");
  }
  auto listed = document.find("projections");
  if (listed == document.end() || !listed->is_object()) return fail("Journey projection manifest is invalid.");
  std::vector<std::string> kinds;
  for (auto it = listed->begin(); it != listed->end(); ++it) kinds.push_back(it.key());
  return kinds;
}

}  // namespace

ordered_json load_journey_projections_at(const fs::path& project_folder, std::string_view journey_id) {
  ordered_json transport;
  transport["journeyId"] = std::string(journey_id);
  transport["operational"] = nullptr;
  transport["tactical"] = nullptr;
  transport["strategic"] = nullptr;
  // The reference points into `transport`, whose ordered members live in a vector. Adding another
  // member after this line could move them and leave `errors` dangling.
  ordered_json& errors = transport["errors"] = ordered_json::array();

  Result<fs::path> root = bounded_documentation_root(project_folder);
  if (!root) {
    errors.push_back(root.error());
    return transport;
  }
  std::vector<std::string> kinds;
  struct stat st;
  const fs::path manifest = *root / ".solvan" / "projections" / "current.json";
  // When stat fails, `kinds` stays empty and the only notice is the missing Operational one.
  if (::stat(manifest.c_str(), &st) == 0) {
    Result<std::vector<std::string>> listed = projection_manifest_coordinates_at(*root, journey_id);
    if (!listed) {
      errors.push_back(listed.error());
      return transport;
    }
    kinds = std::move(*listed);
  }
  auto contains = [&](std::string_view kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  // A manifest listing the operational and tactical kinds gives two Canvas notices and nothing
  // more; one listing only the tactical kind gives one Canvas notice and the Operational one.
  for (const char* kind : kRecognisedKinds) {
    if (contains(kind)) errors.push_back("The Canvas is not available in Quillmar yet.");
  }
  if (!contains(kOperational)) errors.push_back("The current Operational Journey projection is unavailable.");
  return transport;
}

}  // namespace quillmar
