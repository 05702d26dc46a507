/*
 * Loads and saves the small JSON file in the application-data folder that names the bound home.
 * load_home_binding first asks a process-wide kept result and, on a miss, has read_home_binding
 * check the file, its JSON and its shape before it opens the home. The outcome is threefold: a
 * home, an empty optional when there is no binding file, or a failure with a sentence for the
 * user. persist_home_binding writes the same two members that the reader demands, so the two must
 * change together.
 */
#include "solvan_home/home_binding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/files.h"
#include "support/json.h"
#include "support/kept_result.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

// The last home found, for its application-data folder.
KeptResult<std::filesystem::path, MarkedHome>& kept_home() {
  // Built on first use and shared by the whole process, so load_home_binding and
  // forget_kept_home_binding act on the same entry.
  static KeptResult<std::filesystem::path, MarkedHome> kept;
  return kept;
}

Result<std::optional<MarkedHome>> read_home_binding(const std::filesystem::path& app_data, FileIdentities& inputs) {
  const std::filesystem::path path = app_data / kHomeBindingFile;
  // Noted before the file is examined, so that a file replaced during the read is not kept under
  // the identity of its successor.
  inputs.note(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file means that no home is bound. Any other error, such as a denied
    // permission, is a failure, so it cannot pass for an unbound state.
    if (errno == ENOENT) return std::optional<MarkedHome>();
    return fail("Could not inspect the 0.3 home binding: " + system_text(errno));
  }
  const Error unsafe = fail("The 0.3 home binding is not a safe regular file.");
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kHomeBindingMaxBytes) return unsafe;

  Result<std::string> bytes = read_bounded_file(path, kHomeBindingMaxBytes);
  if (!bytes) {
    // The file may have changed since lstat, so the read can still meet another file type or a
    // larger size; both get the same sentence as the check above.
    const ErrorKind why = bytes.failure().kind;
    if (why == ErrorKind::NotRegularFile || why == ErrorKind::TooLarge) return unsafe;
    return fail("Could not read the 0.3 home binding: " + system_text(bytes.failure()));
  }
  Result<ordered_json> parsed = parse_strict_json(*bytes);
  if (!parsed) return fail("The 0.3 home binding is not JSON.");
  if (!parsed->is_object()) return fail("The 0.3 home binding is not an object.");

  // Both members must be present; only the version's value belongs to the
  // shape, a wrong homePath is told apart below.
  const Error unsupported = fail("The 0.3 home binding has an unsupported shape.");
  Result<ObjectReader> reader = ObjectReader::exact(*parsed, {"schemaVersion"}, {"homePath"});
  if (!reader || !parsed->contains("homePath")) return unsupported;
  Result<std::string> version = reader->string("schemaVersion");
  if (!version || *version != kHomeBindingSchemaVersion) return unsupported;
  Result<std::optional<std::string>> home_path = reader->optional_string("homePath");
  // {"homePath": null} has the member and so passes the shape check, but it names no path and ends
  // here.
  if (!home_path || !*home_path) return fail("The 0.3 home binding names no home.");

  Result<MarkedHome> home = MarkedHome::open(std::filesystem::path(**home_path), &inputs);
  if (!home) return home.failure();
  return std::optional<MarkedHome>(std::move(home).value());
}

}  // namespace

Result<std::optional<MarkedHome>> load_home_binding(const std::filesystem::path& app_data) {
  if (std::optional<MarkedHome> kept = kept_home().find(app_data)) return kept;
  FileIdentities inputs;
  Result<std::optional<MarkedHome>> found = read_home_binding(app_data, inputs);
  // Only a home that was found is kept. An absent binding or a failure is read afresh on the next
  // call, so a binding created later is noticed.
  if (found && found->has_value()) kept_home().keep(app_data, std::move(inputs), **found);
  return found;
}

void forget_kept_home_binding() { kept_home().forget(); }

Status persist_home_binding(const std::filesystem::path& app_data, const MarkedHome& home) {
  const std::string prefix = "Could not save the 0.3 home binding: ";
  const std::string& root = home.root.native();
  // A path may hold arbitrary bytes but JSON text must be UTF-8, so such a home is refused before
  // anything is written.
  if (!is_valid_utf8(root)) return fail(prefix + "the home's path is not valid UTF-8");

  ordered_json document = ordered_json::object();
  document["homePath"] = root;
  document["schemaVersion"] = kHomeBindingSchemaVersion;

  ReplaceOptions options;
  // The process id in the name, as in ".4321.staging", keeps two processes that save at the same
  // time from writing to one staging file.
  options.temporary = app_data / (std::string(kHomeBindingFile) + "." + std::to_string(::getpid()) + ".staging");
  options.sync_file = true;
  // The contents are flushed but the folder is not, so after a power cut the earlier binding may
  // be the one found.
  options.sync_folder = false;
  options.mode = 0600;
  Status replaced = replace_file(app_data / kHomeBindingFile, write_pretty(document), options);
  if (!replaced) return fail(prefix + system_text(replaced.failure()));
  return {};
}

// A failed load and an unbound state both give nullopt; a caller that must tell them apart has to
// use load_home_binding.
std::optional<std::string> bound_home_id_for_switch(const std::filesystem::path& app_data) {
  Result<std::optional<MarkedHome>> bound = load_home_binding(app_data);
  if (!bound || !*bound) return std::nullopt;
  return std::move((*bound)->home_id);
}

}  // namespace quillmar
