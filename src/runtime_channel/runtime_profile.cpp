/*
 * Resolves the runtime that child processes use and prepares their environment.
 * RuntimeChannelProfile::active joins the bound home, the data folder and an install into a
 * profile, from which runtime_command and apply_to_command make spawn options. An install found
 * through the resources folder is kept process-wide under both folder paths, together with the
 * file identities noted while resolving it; a host lookup bypasses that store. The record checks
 * at the end compare a stored channel name with the build's.
 */
#include "runtime_channel/runtime_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>
#include <vector>

#include "anthropic_provider/anthropic_provider.h"
#include "pi_toolchain/app_pi.h"
#include "platform/paths.h"
#include "solvan_home/home_binding.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/kept_result.h"
#include "support/semver.h"
#include "support/text.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

constexpr const char* kRemovedVariables[] = {
    "MEMORY_DIR",  "MEMORY_PROD_DIR",        "PYTHONPATH",     "PYTHONHOME",
    "VIRTUAL_ENV", "UV_PROJECT_ENVIRONMENT", "UV_WORKING_DIR",
};

// lstat does not follow a link in the last component, so a symbolic link to a folder is refused,
// as is a path that cannot be queried.
bool real_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool all_digits(std::string_view text) {
  // Empty text passes too, so compare_build treats an empty identifier as numeric and, by length,
  // places it below "0".
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Build metadata order: identifiers in turn, numeric ones by value (then by
// length, so 1 < 01), numeric below alphanumeric, alphanumeric by bytes;
// a longer list ranks above its own prefix.
int compare_build(std::string_view a, std::string_view b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  const std::vector<std::string_view> xs = split(a, '.'), ys = split(b, '.');
  for (size_t i = 0; i < xs.size(); ++i) {
    // All shared identifiers were equal and b has run out: "1.2" against "1" returns 1 here.
    if (i == ys.size()) return 1;
    std::string_view x = xs[i], y = ys[i];
    bool x_num = all_digits(x), y_num = all_digits(y);
    if (x_num != y_num) return x_num ? -1 : 1;
    int c;
    if (x_num) {
      // Values are compared as text without leading zeros, so long numbers cannot overflow. "10"
      // beats "9" with two digits against one; "007" and "7" tie on value, and the longer spelling
      // ranks higher. The min handles an all-zero identifier, where the search finds nothing and
      // the value becomes empty.
      std::string_view xv = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      std::string_view yv = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      c = sign(xv.size(), yv.size());
      if (c == 0) c = sign(xv, yv);
      if (c == 0) c = sign(x.size(), y.size());
    } else {
      c = sign(x, y);
    }
    if (c != 0) return c;
  }
  return xs.size() == ys.size() ? 0 : -1;
}

// Semantic-version order with build metadata as the last key.
int compare_versions(const SemVer& a, const SemVer& b) {
  // Build metadata only breaks a tie: 1.2.3+10 ranks above 1.2.3+5, but both rank below 1.2.4.
  if (int c = compare_precedence(a, b)) return c;
  return compare_build(a.build, b.build);
}

// The executable folders of one version-manager root, newest version first.
void append_version_folders(const std::filesystem::path& root, const char* suffix,
                            std::vector<std::filesystem::path>& out) {
  struct Candidate {
    SemVer version;
    std::filesystem::path folder;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  // The error_code form keeps a missing or unreadable root from throwing; such a root simply adds
  // no folders.
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path entry = it->path();
    const std::string name = entry.filename().native();  // a copy: filename() is a temporary
    if (!real_folder(entry) || !is_valid_utf8(name)) continue;
    // "v20.11.0" gives 1, so "20.11.0" is parsed. The clamp matters for a name made only of "v",
    // where an unclamped npos would make substr throw.
    const size_t digits = std::min(name.find_first_not_of('v'), name.size());  // every leading "v" dropped
    Result<SemVer> version = parse_semver(std::string_view(name).substr(digits));
    if (!version) continue;
    std::filesystem::path folder = entry / suffix;
    // A version counts only if its executable folder exists, so a partly removed installation adds
    // no search entry.
    if (!real_folder(folder)) continue;
    found.push_back({std::move(version).value(), std::move(folder)});
  }
  // Comparing parsed versions puts v20.1.0 before v9.0.0, which text order would reverse. Equal
  // versions keep the order in which the directory listed them.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return compare_versions(a.version, b.version) > 0; });
  for (Candidate& c : found) out.push_back(std::move(c.folder));
}

// Components that name the folder: repeated and trailing separators and
// "." components do not count.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  // The comparison is purely lexical: "/usr/./bin/" and "/usr/bin" give the same list, while ".."
  // and symbolic links are not resolved.
  for (const auto& part : path) {
    if (!part.empty() && part != ".") out.push_back(part.native());
  }
  return out;
}

std::vector<std::filesystem::path> trusted_folders(const RuntimeChannelProfile& profile) {
  const std::filesystem::path& h = profile.home;
  // Order is search priority. The folder of the profile's own node comes first, so a program there
  // wins over one of the same name in a version manager or system folder; the versioned folders
  // appended below come last.
  std::vector<std::filesystem::path> list = {
      profile.node_bin_dir,
      h / ".pi/agent/bin",
      h / ".local/bin",
      h / ".volta/bin",
      h / ".asdf/shims",
      h / ".mise/shims",
      h / ".local/share/mise/shims",
      h / ".pyenv/shims",
      h / ".pyenv/bin",
      "/usr/local/bin",
      "/opt/homebrew/bin",
      "/usr/bin",
      "/bin",
      "/usr/sbin",
      "/sbin",
      h / ".cargo/bin",
  };
  append_version_folders(h / ".nvm/versions/node", "bin", list);
  append_version_folders(h / ".fnm/node-versions", "installation/bin", list);
  append_version_folders(h / ".local/share/fnm/node-versions", "installation/bin", list);

  std::vector<std::filesystem::path> kept;
  for (std::filesystem::path& folder : list) {
    if (folder.native().find(':') != std::string::npos) continue;  // cannot be a PATH entry
    // Only a repeat of the folder kept just before is dropped: a, a, b, a becomes a, b, a. A later
    // repeat cannot change which program is found first.
    if (!kept.empty() && components(kept.back()) == components(folder)) continue;
    kept.push_back(std::move(folder));
  }
  return kept;
}

// The last resolve_runtime_install success for its resources and
// application-data folders.
using InstallFolders = std::pair<std::filesystem::path, std::filesystem::path>;
KeptResult<InstallFolders, RuntimeInstall>& kept_install() {
  static KeptResult<InstallFolders, RuntimeInstall> kept;
  return kept;
}

Result<RuntimeInstall> install_at(const std::filesystem::path& runtime, const std::filesystem::path& app_data,
                                  FileIdentities* inputs) {
  // Pi is required and its error ends the lookup, while a provider that does not resolve leaves
  // the member empty and the install still succeeds.
  Result<AppPi> pi = resolve_app_pi(app_data, runtime, inputs);
  if (!pi) return pi.failure();
  RuntimeInstall install{runtime, std::move(pi).value(), std::nullopt};
  if (Result<std::filesystem::path> provider = resolve_app_anthropic(app_data, runtime, inputs)) {
    install.provider = std::move(provider).value();
  }
  return install;
}

// The install of the host runtime folder `host_runtime` gives, or of
// resources_dir() when it is empty.
Result<RuntimeInstall> install_for(const std::filesystem::path& app_data, const HostRuntimeLookup& host_runtime,
                                   FileIdentities* inputs) {
  // An empty function tests false. Only this branch goes through the kept install; a supplied
  // lookup is called and resolved afresh each time.
  if (!host_runtime) {
    Result<std::filesystem::path> resources = resources_dir();
    if (!resources) return fail(std::string(kMissingHostRuntime));
    return resolve_runtime_install(*resources, app_data, inputs);
  }
  Result<std::filesystem::path> runtime = host_runtime();
  if (!runtime) return runtime.failure();
  return install_at(*runtime, app_data, inputs);
}

}  // namespace

Result<RuntimeInstall> resolve_runtime_install(const std::filesystem::path& resources,
                                               const std::filesystem::path& app_data, FileIdentities* noted) {
  InstallFolders folders{resources, app_data};
  FileIdentities inputs;
  // A hit also hands back the identities kept with the install, so the caller's set is filled as
  // it would be by a new resolution.
  if (std::optional<RuntimeInstall> kept = kept_install().find(folders, inputs)) {
    if (noted) noted->note_all(inputs);
    return std::move(*kept);
  }
  // Identities are gathered in a local set first, because they have to be kept with the install
  // even when the caller passes no set.
  Result<std::filesystem::path> runtime = current_runtime_dir(resources, &inputs);
  if (!runtime) return runtime.failure();
  Result<RuntimeInstall> install = install_at(*runtime, app_data, &inputs);
  // Must precede keep, which takes the set by move. It also runs when install_at failed, so the
  // caller still learns which files that attempt looked at.
  if (noted) noted->note_all(inputs);
  // Only a success is kept, so after a failure the next call resolves again and can see a newly
  // added install.
  if (install) kept_install().keep(std::move(folders), std::move(inputs), *install);
  return install;
}

void forget_kept_runtime_install() { kept_install().forget(); }

Result<RuntimeChannelProfile> RuntimeChannelProfile::active(BoundHome& bound, const HostRuntimeLookup& host_runtime,
                                                            FileIdentities* inputs) {
  const char* home = std::getenv("HOME");
  // An empty value is refused like a missing one; otherwise the folders built from it, such as
  // ".local/bin", would be relative to the working folder.
  if (home == nullptr || *home == '\0') return fail(std::string(kHomeNotResolved));
  const Result<std::filesystem::path>& app_data = bound.app_data();
  if (!app_data) return app_data.failure();
  // The home is checked before the install, so a caller that receives kPiNotInstalled knows the
  // home was bound; RuntimeChannelDiagnostic::inspect builds on this order.
  const Result<MarkedHome>& marked = bound.home();
  if (!marked) return marked.failure();
  Result<RuntimeInstall> install = install_for(*app_data, host_runtime, inputs);
  if (!install) return install.failure();
  const AppPi& pi = install->pi;

  const RuntimeChannel channel = build_channel();
  RuntimeChannelProfile profile;
  profile.solvan_root = marked->root;
  profile.solvan_home = marked->root;
  profile.home_id = marked->home_id;
  profile.db_path = marked->database;
  profile.pi_command = pi.script;
  profile.node_program = pi.node;
  // A node path without a folder part would put an empty entry at the front of the search list, so
  // the runtime folder takes its place.
  profile.node_bin_dir = pi.node.has_parent_path() ? pi.node.parent_path() : install->runtime;
  profile.home = home;
  profile.provider_extension = install->provider;
  profile.compile_cache = *app_data / "node-compile-cache";
  profile.product_name = std::string(channel_product_name(channel));
  profile.bundle_identifier = std::string(channel_bundle_identifier(channel));
  profile.channel = channel;
  return profile;
}

void RuntimeChannelProfile::apply_to_command(SpawnOptions& command) const {
  // Values are layered: the inherited environment, then the caller's entries over it, then the
  // profile's fixed entries over both. A caller that sets DB_PATH therefore still gets the
  // profile's database.
  std::map<std::string, std::string> env = current_environment();
  for (auto& [name, value] : command.environment) env[name] = value;

  // One list feeds both the PATH text and search_path, so the child and the code that starts it
  // look in the same folders in the same order.
  std::vector<std::filesystem::path> folders = trusted_folders(*this);
  std::string path;
  for (const std::filesystem::path& folder : folders) {
    if (!path.empty()) path += ':';
    path += folder.native();
  }

  command.working_folder = solvan_home;
  env["SOLVAN_HOME"] = solvan_home.native();
  env["SOLVAN_USER"] = solvan_home.filename().native();
  env["DB_PATH"] = db_path.native();
  if (!compile_cache.empty()) env["NODE_COMPILE_CACHE"] = compile_cache.native();
  // Erased after merging, so these names are gone whether they were inherited or set by the
  // caller.
  for (const char* name : kRemovedVariables) env.erase(name);
  // Replaces the inherited PATH instead of extending it, so folders outside the list are not
  // searched.
  env["PATH"] = path;
  command.environment = std::move(env);
  command.search_path = std::move(folders);
}

Result<SpawnOptions> RuntimeChannelProfile::runtime_command(std::string_view program) const {
  if (program == "pi") {
    SpawnOptions command;
    // Holds the resolved script's path, not the bare program name.
    command.argv = {pi_command.native()};
    apply_to_command(command);
    return command;
  }
  if (program == "uv") {
    return fail("Quillmar never runs the Python Solvan; this Solvan operation is not available in it yet.");
  }
  return fail("Runtime channel rejects unsupported program " + std::string(program) + ".");
}

GlobalExtensionResolution RuntimeChannelProfile::pi_extensions() const {
  const std::filesystem::path agent = home / ".pi" / "agent";
  // Without a provider of its own the profile excludes nothing. With one, the extension named
  // below is left out of the global list and the provider is placed ahead of the rest.
  if (!provider_extension) return resolve_global_pi_extensions_except(agent, {});
  GlobalExtensionResolution resolution = resolve_global_pi_extensions_except(agent, {"pi-claude-bridge"});
  resolution.paths.insert(resolution.paths.begin(), *provider_extension);
  return resolution;
}

Result<std::filesystem::path> solvan_runtime_root(BoundHome& home, const HostRuntimeLookup& host_runtime) {
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(home, host_runtime);
  if (!profile) return profile.failure();
  return std::move(profile->solvan_root);
}

Status validate_record_runtime_channel(RuntimeChannel channel, const ordered_json& record) {
  const std::string expected(channel_record_name(channel));
  // A record that is not an object, or has no text under "runtimeChannel", counts as "user": it
  // passes in the user and evaluation builds and is refused in the development build.
  std::string actual = "user";
  if (record.is_object()) {
    auto it = record.find("runtimeChannel");
    if (it != record.end() && it->is_string()) actual = it->get<std::string>();
  }
  if (actual == expected) return {};
  return fail("This conversation belongs to another Quillmar build: it was made by the " + actual +
              " build, and this is the " + expected + " build.");
}

Status validate_thread_runtime_channel(BoundHome& home, const ordered_json& record,
                                       const HostRuntimeLookup& host_runtime) {
  // Needs a complete profile, so a missing home or install is reported before the record is looked
  // at.
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(home, host_runtime);
  if (!profile) return profile.failure();
  return validate_record_runtime_channel(profile->channel, record);
}

}  // namespace quillmar
