/*
 * Gives the application its Solvan home and turns each way this can fail into a sentence for the
 * user. Binding, adopting and creating meet in one last step, which opens the home, asks the host
 * about its database and only then writes the binding. The application-data folder is checked
 * first in each command, because the binding is stored there. Adopting and creating also test for
 * a busy desktop before the host acts, then go through that last step with the path the host
 * worked on. Results travel as early returns, so a refused check stops the steps after it.
 */
#include "home_setup/home_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "runtime_channel/runtime_diagnostic.h"
#include "solvan_home/home_binding.h"
#include "solvan_home/marked_home.h"
#include "solvan_home/path_text.h"
#include "solvan_host_bridge/home_calls.h"
#include "solvan_host_bridge/solvan_host_bridge.h"

namespace quillmar {

namespace bridge = solvan_host_bridge;
namespace fs = std::filesystem;

namespace {

// The switch test. `same_home` is the homeId of the home being bound, which
// may always be bound again; adopting and creating pass none, since the
// home's id is not known before the host is asked.
Status switch_allowed(const HomeSetup& setup, const fs::path& app_data, const std::string* same_home) {
  std::optional<std::string> bound = bound_home_id_for_switch(app_data);
  if (!bound) return {};
  // Binding the bound home again changes nothing for work in progress, so the busy test is not
  // reached. With a null `same_home`, a bound home of whatever id leads to that test.
  if (same_home != nullptr && *bound == *same_home) return {};
  if (setup.desktop_is_busy()) return fail(std::string(kHomeSwitchBusy));
  return {};
}

}  // namespace

Result<ordered_json> picked_runtime_directory(const std::vector<fs::path>& chosen) {
  if (chosen.empty()) return ordered_json(nullptr);
  const fs::path& path = chosen.front();
  struct stat st;
  // lstat looks at the chosen entry itself, so a link to a directory fails the S_ISDIR test below.
  // This has to come before canonical(), which resolves links and would hide that the choice was
  // one.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(std::string("Could not inspect selected runtime directory: ") + system_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("Selected runtime path is not a safe directory.");
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("Could not canonicalize selected runtime directory.");
  return ordered_json(path_text(canonical));
}

std::string_view runtime_directory_picker_title(std::string_view kind) {
  if (kind == "solvanHome") return "Open an existing Solvan home";
  if (kind == "homeFolder") return "Choose the folder your new Solvan home is created in";
  return {};
}

namespace {

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
// ".Solvan-Looms" equals ".solvan-looms"; a difference in length settles it at once.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const SolvanHostError::Rejected* rejection(const SolvanHostError& error) {
  return error.as<SolvanHostError::Rejected>();
}

}  // namespace

Result<fs::path> validated_app_data_root(const HomeSetup& setup) {
  Result<fs::path> root = setup.homes.app_data();
  if (!root) return root.failure();
  std::error_code ec;
  // A folder that already exists is no error here: create_directories then returns false but
  // leaves `ec` clear, which is why `ec` is tested and not the return value.
  fs::create_directories(*root, ec);
  if (ec) return fail("Could not create application data root: " + ec.message());
  Status identity = validate_app_identity(build_channel(), setup.bundle_identifier, *root);
  if (!identity) return identity.failure();
  return root;
}

Result<ordered_json> bind_marked_home(const HomeSetup& setup, const fs::path& app_data, const fs::path& home_path) {
  Result<MarkedHome> home = MarkedHome::open(home_path);
  if (!home) return home.failure();
  // The home is opened first because this test needs its id. Adopting and creating arrive here
  // having passed the test once without an id.
  Status allowed = switch_allowed(setup, app_data, &home->home_id);
  if (!allowed) return allowed.failure();

  BoundHome before(setup.homes);
  HostResult migration = bridge::request_for({setup.host, before}, bridge::host_home(*home), "inspectMigrationState",
                                             ordered_json::object());
  // Text only: a host error (HostResult) has no kind, errno or step to keep.
  if (!migration) return fail(describe(migration.error()));
  // Stays "unknown" when the answer is not an object, has no "state" or has one that is not a
  // string. {"state": 3} is therefore refused as "reads as unknown", since only the exact text
  // "current" passes.
  std::string state = "unknown";
  const ordered_json& answer = migration.value();
  if (answer.is_object()) {
    auto it = answer.find("state");
    if (it != answer.end() && it->is_string()) state = it->get<std::string>();
  }
  if (state != "current") {
    return fail("This Solvan home reads as " + state + ", not current. Quillmar does not migrate a home yet.");
  }

  // Nothing before this line writes the binding, so each refusal above leaves the old one in
  // place. Keep new checks above it.
  Status persisted = persist_home_binding(app_data, *home);
  if (!persisted) return persisted.failure();
  // Made after the write, in place of reusing `before`, because the answer must describe the new
  // binding.
  BoundHome after(setup.homes);
  return RuntimeChannelDiagnostic::inspect(build_channel(), after).to_json();
}

// One flag carries the hyphen rule. In "ada--2" the first hyphen sets it and the second finds it
// set, so the name fails; "ada-2" clears it at the 2 and passes. The limit counts bytes, and a
// byte of a non-ASCII letter fails in the last branch.
bool is_home_name(std::string_view name) {
  if (name.empty() || name.size() > kHomeNameMaxBytes) return false;
  bool after_hyphen = true;  // the start counts as one: no leading hyphen
  for (char c : name) {
    if (c == '-') {
      if (after_hyphen) return false;
      after_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_hyphen = false;
    } else {
      return false;
    }
  }
  // Still set after the loop means the name ends in a hyphen, as in "ada-".
  return !after_hyphen;
}

Result<fs::path> home_creation_target(const fs::path& home, const std::optional<std::string>& folder,
                                      std::string_view name) {
  // The name rule also keeps the target directly inside its parent: it admits no slash or dot, so
  // "../x" cannot climb out and "/x" cannot replace the parent in the join below.
  if (!is_home_name(name)) return fail(std::string(kHomeNameInvalid));
  fs::path parent;
  if (folder) {
    parent = fs::path(*folder);
    // A folder that is given but empty is not absolute, so it is refused and does not fall back to
    // the default folder.
    if (!parent.is_absolute()) return fail(std::string(kHomeFolderNotAbsolute));
  } else {
    parent = home / kDefaultHomesFolder;
  }
  return parent / std::string(name);
}

std::optional<std::string> adoption_channel_refusal(RuntimeChannel channel, const fs::path& path) {
  if (channel == RuntimeChannel::User) return std::nullopt;
  // Whole components are compared, not substrings: "/x/.Solvan-Looms/a" is refused, while
  // "/x/.solvan-looms-copy/a" passes.
  for (const fs::path& part : path) {
    if (ascii_iequals(path_text(part), ".solvan-looms")) {
      return "This build of Quillmar is for development and does not open homes in .solvan-looms. Use a copy "
             "elsewhere.";
    }
  }
  return std::nullopt;
}

std::string describe_home_creation(const SolvanHostError& error, const fs::path& home_path) {
  const SolvanHostError::Rejected* rejected = rejection(error);
  if (rejected == nullptr) return describe(error);
  const std::string& reason = rejected->reason;
  if (reason == "home_exists") {
    return path_text(home_path) + " already exists. Choose another name or another folder.";
  }
  if (reason == "seed_failed" || reason == "templates_unavailable") {
    return "Solvan could not fill in your new home, so nothing was created. Try again; if it fails again, "
           "reinstall Quillmar.";
  }
  if (reason == "reserved_location")
    return "That folder belongs to the terminal Solvan's homes. Choose another folder.";
  if (reason == "inside_repository") {
    // Names the folder the user picked, not the home that was to be made in it: for
    // "/work/repo/ada" the sentence speaks of "/work/repo". A bare "ada" has no parent, so the
    // path itself is shown.
    fs::path parent = home_path.parent_path();
    if (parent.empty()) parent = home_path;
    return path_text(parent) + " is inside a code repository, such as a Solvan installation. Choose another folder.";
  }
  if (reason == "invalid_home_path") {
    return "That folder can't hold a Solvan home: it must exist and not be a link. Choose another folder.";
  }
  if (reason == "invalid_user_name") return std::string(kHomeNameInvalid);
  return describe(error);
}

// Shares some reasons with creation but words them for a home that already exists, so
// "inside_repository" names the path itself and not its parent.
std::string describe_home_adoption(const SolvanHostError& error, std::string_view home_path) {
  const SolvanHostError::Rejected* rejected = rejection(error);
  if (rejected == nullptr) return describe(error);
  const std::string& reason = rejected->reason;
  const std::string path(home_path);
  if (reason == "no_database") return path + " holds no Solvan database. Choose the folder that holds memory.db.";
  if (reason == "not_adoptable") return path + " is not a Solvan home Quillmar can open. Choose another.";
  if (reason == "backup_failed") {
    return "Solvan could not take and check a copy of this home, so nothing was changed. Make room on the disk and "
           "try again.";
  }
  if (reason == "already_marked") return "This home is already a Quillmar home. Choose it again to open it.";
  if (reason == "pending_changed" || reason == "nothing_pending") {
    return "This home changed since you looked at it, so nothing was done. Choose it again to see it as it is now.";
  }
  if (reason == "inside_repository") {
    return path + " is inside a code repository, such as a Solvan installation. Choose the home folder itself.";
  }
  if (reason == "invalid_home_path") {
    return "That folder can't be opened as a Solvan home: it must exist and not be a link. Choose another.";
  }
  return describe(error);
}

Result<ordered_json> bind_solvan_home(const HomeSetup& setup, const fs::path& home_path) {
  Result<fs::path> app_data = validated_app_data_root(setup);
  if (!app_data) return app_data.failure();
  return bind_marked_home(setup, *app_data, home_path);
}

Result<ordered_json> inspect_home_for_adoption(const HomeSetup& setup, const std::string& home_path) {
  Result<fs::path> app_data = validated_app_data_root(setup);
  if (!app_data) return app_data.failure();
  if (std::optional<std::string> refusal = adoption_channel_refusal(build_channel(), fs::path(home_path))) {
    return fail(std::move(*refusal));
  }
  HostResult inspected = bridge::inspect_home_for_adoption(setup.host, home_path);
  // Text only: a host error (HostResult) has no kind, errno or step to keep.
  if (!inspected) return fail(describe_home_adoption(inspected.error(), home_path));
  return std::move(inspected).value();
}

Result<ordered_json> adopt_solvan_home(const HomeSetup& setup, const std::string& home_path,
                                       const std::vector<std::string>& expected_pending) {
  Result<fs::path> app_data = validated_app_data_root(setup);
  if (!app_data) return app_data.failure();
  // Repeated from the inspection because this command does not rely on an inspection having run.
  if (std::optional<std::string> refusal = adoption_channel_refusal(build_channel(), fs::path(home_path))) {
    return fail(std::move(*refusal));
  }
  // Must precede the host call, so that a busy desktop refuses before the home is touched. The id
  // is not known yet, so even the bound home is refused while busy.
  Status allowed = switch_allowed(setup, *app_data, nullptr);
  if (!allowed) return allowed.failure();
  // `expected_pending` goes to the host as received. If the host rejects it with
  // "pending_changed", the user is told to choose the home again.
  HostResult adopted = bridge::adopt_home(setup.host, home_path, expected_pending);
  // Text only: a host error (HostResult) has no kind, errno or step to keep.
  if (!adopted) return fail(describe_home_adoption(adopted.error(), home_path));
  return bind_marked_home(setup, *app_data, fs::path(home_path));
}

Result<ordered_json> create_solvan_home(const HomeSetup& setup, const std::string& user_name,
                                        const std::optional<std::string>& folder) {
  Result<fs::path> app_data = validated_app_data_root(setup);
  if (!app_data) return app_data.failure();
  Result<fs::path> home = home_dir();
  if (!home) return home.failure();
  // Comes before the mkdir below, so a bad name or a relative folder fails without leaving a new
  // folder behind.
  Result<fs::path> target = home_creation_target(*home, folder, user_name);
  if (!target) return target.failure();

  if (!folder) {
    // An existing default folder is used whatever it is; the host judges it.
    const fs::path homes = *home / kDefaultHomesFolder;
    struct stat st;
    // Only the default folder is made here, one level deep; a chosen folder is left to the host.
    // Because lstat does not follow links, even a dangling link counts as existing and skips the
    // mkdir. The umask narrows the 0777.
    if (::lstat(homes.c_str(), &st) != 0 && ::mkdir(homes.c_str(), 0777) != 0) {
      return fail("Could not create " + path_text(homes) + ": " + system_text(errno));
    }
  }

  Status allowed = switch_allowed(setup, *app_data, nullptr);
  if (!allowed) return allowed.failure();
  HostResult created = bridge::create_home(setup.host, *target, user_name);
  // Text only: a host error (HostResult) has no kind, errno or step to keep.
  if (!created) return fail(describe_home_creation(created.error(), *target));
  // The home already exists on disk at this point. If binding fails, the error is returned and the
  // new home is left where it is.
  return bind_marked_home(setup, *app_data, *target);
}

}  // namespace quillmar
