/*
 * Tests how a bound home, a host runtime and an installed Pi are resolved into one profile, and
 * how that profile prepares child processes: environment, PATH, working folder and extensions.
 * Profiles are resolved from the fixture's files where resolution matters, and filled in by hand
 * where only PATH, program names or extensions do. Failures are mostly compared by their full
 * text, because each step's message has to reach the caller unchanged. The kept install results
 * are tested by letting files settle, resolving, changing one thing and resolving again. Some
 * tests start real children and read what they print, so they need a Unix system with its usual
 * small programs.
 */
#include "runtime_channel/runtime_profile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "anthropic_provider/anthropic_provider.h"
#include "common/scoped_env.h"
#include "pi_toolchain/app_pi.h"
#include "runtime_channel/runtime_fixture.h"
#include "solvan_home/home_binding.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/hash.h"
#include "support/kept_reads.h"

namespace quillmar {
namespace {

// The thread check as a new call sees the binding.
Status thread_channel(const testing::RuntimeFixture& f, const ordered_json& record, const HostRuntimeLookup& runtime) {
  BoundHome home = f.bound();
  return validate_thread_runtime_channel(home, record, runtime);
}

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScopedEnv;
using Paths = std::vector<fs::path>;

class RuntimeChannelProfileTest : public ::testing::Test {
 protected:
  testing::RuntimeFixture f;
};

// Everything a child prints, one line each.
std::vector<std::string> run_child(const SpawnOptions& options) {
  Result<ChildProcess> child = spawn(options);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  // EXPECT_TRUE records a failure but does not leave the function, so it has to return here before
  // the missing child is used.
  if (!child) return {};
  std::vector<std::string> lines;
  LineReader reader(child->stdout_fd());
  // Output is read to its end before wait(): a child blocked on a full pipe would never exit. A
  // read error ends the loop just as the end of output does.
  for (;;) {
    Result<std::optional<std::string>> line = reader.next();
    if (!line || !*line) break;
    lines.push_back(**line);
  }
  EXPECT_TRUE(child->wait().success());
  return lines;
}

std::map<std::string, std::string> environment_of(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> env;
  for (const std::string& line : lines) {
    size_t eq = line.find('=');
    // Splits at the first '=', so a value may contain more of them. Lines without one, such as the
    // rest of a value with line breaks, are dropped.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

Paths split_path(const std::string& value) {
  Paths out;
  size_t start = 0;
  for (;;) {
    size_t colon = value.find(':', start);
    // For "a:b" the first round takes "a" and the second starts at 2 and finds no colon; the huge
    // count then makes substr take the rest, "b". Empty entries are kept, so a stray colon in PATH
    // shows up as a mismatch.
    out.emplace_back(value.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// The node folder and the fifteen fixed folders, for `home`.
Paths fixed_folders(const fs::path& node_bin, const fs::path& h) {
  // The order counts as much as the content, since a PATH search stops at the first match: the
  // host's node comes before any version manager's, and the shims come before the system folders.
  return {node_bin,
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
          h / ".cargo/bin"};
}

TEST_F(RuntimeChannelProfileTest, ActiveResolvesTheBoundHomeAndTheAppsPi) {
  f.bind();
  f.install_pi();
  Result<RuntimeChannelProfile> p = f.profile(f.lookup);
  ASSERT_TRUE(p.ok()) << p.error();
  const fs::path root = fs::canonical(f.solvan);
  EXPECT_EQ(p->solvan_root, root);
  EXPECT_EQ(p->solvan_home, root);
  EXPECT_EQ(p->home_id, "home-ada-01");
  EXPECT_EQ(p->db_path, root / "memory.db");
  EXPECT_EQ(p->pi_command, fs::canonical(f.package_folder() / "dist" / "cli.js"));
  EXPECT_EQ(p->node_program, fs::canonical(f.host / "node" / "bin" / "node"));
  EXPECT_EQ(p->node_bin_dir, fs::canonical(f.host / "node" / "bin"));
  // This is the user's HOME folder, not the Solvan home compared above.
  EXPECT_EQ(p->home, f.home);
  // A missing provider is no failure; it only leaves the extension empty.
  EXPECT_FALSE(p->provider_extension.has_value());
  EXPECT_EQ(p->product_name, "Quillmar for Solvan");
  EXPECT_EQ(p->bundle_identifier, "com.solvanloom.quillmar");
  EXPECT_EQ(p->channel, RuntimeChannel::User);

  // Nothing is cached: the provider installed now is seen by the next call.
  f.install_anthropic();
  p = f.profile(f.lookup);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->provider_extension, fs::canonical(f.provider_folder() / kAnthropicEntry));
  Result<fs::path> runtime_root = [&] {
    BoundHome home = f.bound();
    return solvan_runtime_root(home, f.lookup);
  }();
  ASSERT_TRUE(runtime_root.ok());
  EXPECT_EQ(*runtime_root, root);
}

// A resources folder whose host runtime pins host.mjs and one module, with
// Pi installed for it.
struct InstalledRuntime : testing::ToolchainFixture {
  // The temporary folder itself plays the resources folder, and resolving it has to lead to the
  // host folder below it.
  const fs::path& resources() const { return temp.path(); }
  fs::path module() const { return host / "lib" / "a.mjs"; }

  // The two files must exist before pins() is called, because it hashes their content for the
  // receipt.
  InstalledRuntime() {
    put_file(host / "host.mjs", "import './lib/a.mjs';\n");
    put_file(module(), "export const a = 1;\n");
    write_pin_receipt(pins());
    install_pi();
  }
  // Hashes the files as they are now. A caller that edits another part of the receipt therefore
  // keeps host pins that match.
  ordered_json pins() const {
    ordered_json receipt = pin_receipt();
    receipt["host"] = {{"sha256", sha256_hex(testing::read_text(host / "host.mjs"))},
                       {"modules", {{"lib/a.mjs", sha256_hex(testing::read_text(module()))}}}};
    return receipt;
  }
  Result<RuntimeInstall> resolve() const { return resolve_runtime_install(resources(), app_data); }
};

// What resolve_runtime_install keeps (its files are older than the settle
// time) stands only until one of them changes: each change is seen at the
// very next call, and a change that leaves the install sound gives the new
// result.
TEST(KeptRuntimeInstall, EveryChangeIsSeenAtTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(InstalledRuntime&)> change;
    std::string error;  // empty: resolves
    bool provider = false;
  };
  // The first case swaps one digit, so the file keeps its length as well as its modification time:
  // a check of those two alone would miss the change. Host damage must give the host error and Pi
  // damage the Pi error, which shows that the right part was read again.
  const std::vector<Case> cases = {
      {"a host module rewritten in place, its modification time put back",
       [](InstalledRuntime& r) { ASSERT_TRUE(testing::rewrite_keeping_mtime(r.module(), "export const a = 2;\n")); },
       std::string(kMissingHostRuntime)},
      {"host.mjs replaced", [](InstalledRuntime& r) { put_file(r.host / "host.mjs", "import './lib/b.mjs';\n"); },
       std::string(kMissingHostRuntime)},
      {"the pin receipt names another Pi",
       [](InstalledRuntime& r) {
         // Only the Pi entry differs and the host hashes still match, so the refusal has to come
         // from the Pi check.
         ordered_json pins = r.pins();
         pins["pi"]["version"] = "1.6.1";
         r.write_pin_receipt(pins);
       },
       std::string(kPiNotInstalled)},
      {"the install receipt names another command",
       [](InstalledRuntime& r) { put_file(r.pi_folder() / kInstallReceiptFile, r.pi_receipt("dist/other.js").dump()); },
       std::string(kPiNotInstalled)},
      {"the command script loses its execute bits",
       [](InstalledRuntime& r) { ::chmod((r.package_folder() / "dist" / "cli.js").c_str(), 0644); },
       std::string(kPiNotInstalled)},
      {"the package folder becomes a link to a copy outside the install",
       [](InstalledRuntime& r) {
         // After the move every path still opens the same files through the link. Only the place
         // they resolve to has changed, and that alone must be enough to refuse the install.
         fs::path outside = r.temp / "outside";
         fs::create_directories(outside);
         fs::rename(r.package_folder(), outside / "package");
         fs::create_directory_symlink(outside / "package", r.package_folder());
       },
       std::string(kPiNotInstalled)},
      {"the provider installed", [](InstalledRuntime& r) { r.install_anthropic(); }, "", true},
  };
  // One install per case, all made before the single wait, so the settle time is spent once for
  // the seven cases. It also keeps one case's change out of the others.
  std::vector<std::unique_ptr<InstalledRuntime>> runtimes;
  for (size_t i = 0; i < cases.size(); ++i) runtimes.push_back(std::make_unique<InstalledRuntime>());
  // Results are kept only for files older than the settle time. Without the wait each call would
  // read everything again and the test would pass without touching a kept result.
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    InstalledRuntime& r = *runtimes[i];
    SCOPED_TRACE(c.name);
    Result<RuntimeInstall> first = r.resolve();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->runtime, fs::canonical(r.host));
    EXPECT_EQ(first->pi.script, fs::canonical(r.package_folder() / "dist" / "cli.js"));
    EXPECT_FALSE(first->provider.has_value());
    // The first result can be kept by now, so this call goes through the reuse that the change
    // must then break.
    ASSERT_TRUE(r.resolve().ok());

    c.change(r);
    Result<RuntimeInstall> next = r.resolve();
    if (!c.error.empty()) {
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error(), c.error);
      continue;
    }
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->provider.has_value(), c.provider);
  }

  // The provider removed again from the last install, once that one is kept.
  InstalledRuntime& last = *runtimes.back();
  // The provider's files were written moments ago, so a result that includes them can be kept only
  // after another wait.
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  ASSERT_TRUE(last.resolve().ok());
  ASSERT_TRUE(last.resolve()->provider.has_value());
  // Taking away the receipt is enough for the provider to count as not installed, though its other
  // files stay in place.
  fs::remove(last.provider_folder() / kInstallReceiptFile);
  Result<RuntimeInstall> without = last.resolve();
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_FALSE(without->provider.has_value());
}

TEST_F(RuntimeChannelProfileTest, ActivePassesEachFailureOnUnchanged) {
  // Pi is installed first, so that the unbound home is the only thing wrong. Each later step mends
  // the last fault before it makes the next.
  f.install_pi();
  EXPECT_EQ(f.profile(f.lookup).error(), kHomeUnbound);
  EXPECT_EQ(
      [&] {
        BoundHome home = f.bound();
        return solvan_runtime_root(home, f.lookup);
      }()
          .error(),
      kHomeUnbound);

  put_file(f.app_data / "runtime-home.v2.json", "{");
  EXPECT_EQ(f.profile(f.lookup).error(), "The 0.3 home binding is not JSON.");

  f.bind();
  // Home and Pi are in order here, so the error can come only from this lookup, and it has to
  // arrive word for word.
  HostRuntimeLookup missing = []() -> Result<fs::path> { return fail(std::string(kMissingHostRuntime)); };
  EXPECT_EQ(f.profile(missing).error(), kMissingHostRuntime);

  fs::remove(f.pi_folder() / "install-receipt.json");
  EXPECT_EQ(f.profile(f.lookup).error(), kPiNotInstalled);

  // A damaged provider never stops a run.
  f.install_pi();
  f.install_anthropic();
  // The receipt stays while the entry script goes. The profile still resolves, only without the
  // extension.
  fs::remove(f.provider_folder() / kAnthropicEntry);
  Result<RuntimeChannelProfile> p = f.profile(f.lookup);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->provider_extension.has_value());

  // Unset last because it holds to the end of the test. Everything else is sound again, so HOME
  // alone explains the error.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(f.profile(f.lookup).error(), kHomeNotResolved);
}

TEST_F(RuntimeChannelProfileTest, APiChildSeesTheTrustedEnvironmentAndRunsInTheHome) {
  f.bind();
  f.install_pi();
  // The host's node stands in for Node.js: it names the script it was asked to run.
  put_file(f.host / "node" / "bin" / "node", "#!/bin/sh\necho \"node $1\"\n", 0755);
  Result<RuntimeChannelProfile> p = f.profile(f.lookup);
  ASSERT_TRUE(p.ok()) << p.error();

  // Set in this process first, so that their absence in the child proves they were removed and not
  // that they were never there.
  const char* removed[] = {"MEMORY_DIR",  "MEMORY_PROD_DIR",        "PYTHONPATH",    "PYTHONHOME",
                           "VIRTUAL_ENV", "UV_PROJECT_ENVIRONMENT", "UV_WORKING_DIR"};
  // Each ScopedEnv puts its variable back when destroyed, so the vector has to live until the
  // children have run.
  std::vector<std::unique_ptr<ScopedEnv>> ours;
  for (const char* name : removed) ours.push_back(std::make_unique<ScopedEnv>(name, "/from/the/app"));
  ScopedEnv inherited("QUILLMAR_INHERITED", "kept");
  // DB_PATH already has a value here, so the child's value shows that the profile replaces an
  // inherited one. QUILLMAR_INHERITED shows that other variables pass through.
  ScopedEnv db("DB_PATH", "/stale/memory.db");

  SpawnOptions env_child;
  env_child.argv = {"/usr/bin/env"};
  env_child.environment["PI_OFFLINE"] = "1";  // set by the caller before preparing
  p->apply_to_command(env_child);
  // Asking env shows what the child really received, after inherited, removed and added variables
  // have been combined.
  std::map<std::string, std::string> seen = environment_of(run_child(env_child));

  const fs::path root = fs::canonical(f.solvan);
  // The temporary HOME holds no version manager folders, so PATH ends with the fixed ones.
  EXPECT_EQ(split_path(seen["PATH"]), fixed_folders(p->node_bin_dir, f.home));
  EXPECT_EQ(seen["SOLVAN_HOME"], root.string());
  EXPECT_EQ(seen["SOLVAN_USER"], "Ada");
  EXPECT_EQ(seen["DB_PATH"], (root / "memory.db").string());
  EXPECT_EQ(seen["NODE_COMPILE_CACHE"], (f.app_data / "node-compile-cache").string());
  EXPECT_EQ(seen["QUILLMAR_INHERITED"], "kept");
  EXPECT_EQ(seen["PI_OFFLINE"], "1");
  EXPECT_EQ(seen["HOME"], f.home.string());
  for (const char* name : removed) EXPECT_EQ(seen.count(name), 0u) << name;

  SpawnOptions pwd_child;
  // With -P the physical folder is printed, not whatever an inherited PWD variable claims.
  pwd_child.argv = {"/bin/pwd", "-P"};
  p->apply_to_command(pwd_child);
  EXPECT_EQ(run_child(pwd_child), std::vector<std::string>{root.string()});

  // "pi" runs the command script, whose "#!/usr/bin/env node" finds the
  // host's node first on the trusted PATH.
  Result<SpawnOptions> pi = p->runtime_command("pi");
  ASSERT_TRUE(pi.ok());
  EXPECT_EQ(pi->argv, std::vector<std::string>{p->pi_command.string()});
  EXPECT_EQ(pi->working_folder, root);
  // The fixture's node echoes its first argument, so this one line proves both which node was
  // found and which script it was given.
  EXPECT_EQ(run_child(*pi), std::vector<std::string>{"node " + p->pi_command.string()});
}

TEST_F(RuntimeChannelProfileTest, RuntimeCommandServesOnlyPi) {
  RuntimeChannelProfile p;
  p.pi_command = "/app/pi";
  struct Case {
    const char* name;
    std::string error;
  };
  // Names are matched exactly: other case or a trailing space is refused, and the name is repeated
  // as given, so the empty one leaves nothing before the full stop. "uv" has a message of its own.
  const Case cases[] = {
      {"uv", "Quillmar never runs the Python Solvan; this Solvan operation is not available in it yet."},
      {"Pi", "Runtime channel rejects unsupported program Pi."},
      {"node", "Runtime channel rejects unsupported program node."},
      {"", "Runtime channel rejects unsupported program ."},
      {"pi ", "Runtime channel rejects unsupported program pi ."},
  };
  for (const Case& c : cases) {
    Result<SpawnOptions> r = p.runtime_command(c.name);
    // All cases expect an error, so a command that is accepted shows up as "ok" in the failure
    // output.
    EXPECT_EQ(r.ok() ? "ok" : r.error(), c.error) << c.name;
  }
}

TEST_F(RuntimeChannelProfileTest, VersionManagerFoldersFollowTheFixedOnesNewestFirstPerRoot) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // relative to HOME; "->x" makes a link to x
    std::vector<std::string> expected;
  };
  // Versions compete only within their root: nvm's v16.0.0 comes before fnm's v22.1.0, and that
  // before v23.0.0 in the second fnm root. An fnm entry needs installation/bin, so its v21.0.0
  // with a plain bin is not listed.
  const std::string nvm = ".nvm/versions/node/", fnm = ".fnm/node-versions/", fnm2 = ".local/share/fnm/node-versions/";
  // Where versions are otherwise equal, build metadata decides: +10 ranks above +9, as numbers,
  // and both above none. Skipped are names that are not full versions ("system", v25.0, v01.0.0),
  // a version without a bin folder, and a version or bin folder that is a link.
  const Case cases[] = {
      {"nvm by version",
       {nvm + "v18.19.0/bin", nvm + "v20.11.1/bin", nvm + "system/bin"},
       {nvm + "v20.11.1/bin", nvm + "v18.19.0/bin"}},
      {"a release above its pre-release",
       {nvm + "v20.0.0-rc.1/bin", nvm + "v20.0.0/bin", nvm + "v20.0.0-beta/bin"},
       {nvm + "v20.0.0/bin", nvm + "v20.0.0-rc.1/bin", nvm + "v20.0.0-beta/bin"}},
      {"every leading v removed",
       {nvm + "vv20.1.0/bin", nvm + "20.0.0/bin"},
       {nvm + "vv20.1.0/bin", nvm + "20.0.0/bin"}},
      {"build metadata last",
       {nvm + "v1.0.0/bin", nvm + "v1.0.0+10/bin", nvm + "v1.0.0+9/bin"},
       {nvm + "v1.0.0+10/bin", nvm + "v1.0.0+9/bin", nvm + "v1.0.0/bin"}},
      {"unusable entries skipped",
       {nvm + "v21.0.0", nvm + "v22.0.0/bin", nvm + "v23.0.0->v22.0.0", nvm + "v24.0.0/bin->../v22.0.0/bin",
        nvm + "v25.0/bin", nvm + "v01.0.0/bin"},
       {nvm + "v22.0.0/bin"}},
      {"roots in turn",
       {fnm2 + "v23.0.0/installation/bin", fnm + "v18.0.0/installation/bin", fnm + "v22.1.0/installation/bin",
        nvm + "v16.0.0/bin", fnm + "v21.0.0/bin"},
       {nvm + "v16.0.0/bin", fnm + "v22.1.0/installation/bin", fnm + "v18.0.0/installation/bin",
        fnm2 + "v23.0.0/installation/bin"}},
  };
  for (const Case& c : cases) {
    testing::TempFolder home;
    for (const std::string& folder : c.folders) {
      size_t arrow = folder.find("->");
      if (arrow == std::string::npos) {
        fs::create_directories(home / folder);
      } else {
        // The target is stored as written and is read from the link's own folder, so
        // "../v22.0.0/bin" inside v24.0.0 reaches the real folder beside it. Links that work show
        // that an entry is skipped for being a link, not for being broken.
        fs::path link = home / folder.substr(0, arrow);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(folder.substr(arrow + 2), link);
      }
    }
    RuntimeChannelProfile p;
    p.home = home.path();
    p.node_bin_dir = "/app/node/bin";
    SpawnOptions command;
    p.apply_to_command(command);
    // The fixed folders are expected though nobody created them below this HOME; only the version
    // manager folders depend on what is on disk.
    Paths expected = fixed_folders(p.node_bin_dir, home.path());
    for (const std::string& e : c.expected) expected.push_back(home / e);
    EXPECT_EQ(split_path(command.environment["PATH"]), expected) << c.name;
    // The command carries the list twice, as PATH text for the child and as search_path. Both must
    // agree entry by entry.
    EXPECT_EQ(command.search_path, expected) << c.name;
  }
}

TEST_F(RuntimeChannelProfileTest, OnlyAFolderEqualToItsPredecessorIsDropped) {
  RuntimeChannelProfile p;
  p.home = "/home/u";
  SpawnOptions command;
  p.node_bin_dir = "/home/u/.pi/agent/bin/";  // the same folder as the first fixed one
  p.apply_to_command(command);
  Paths got = split_path(command.environment["PATH"]);
  Paths expected = fixed_folders(p.node_bin_dir, p.home);
  // Index 0 is the node folder and index 1 the fixed .pi/agent/bin. The later of the two is
  // dropped, so the first keeps its spelling with the trailing slash.
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(got, expected);

  p.node_bin_dir = "/usr/bin";  // recurs further on: kept twice
  // The same command is prepared again: PATH is built anew and replaces the old value, so nothing
  // from the first call remains.
  p.apply_to_command(command);
  EXPECT_EQ(split_path(command.environment["PATH"]), fixed_folders(p.node_bin_dir, p.home));

  // Folders with ':' cannot be PATH entries and are left out.
  p.home = "/home/a:b";
  p.apply_to_command(command);
  // As PATH text, "/home/a:b/.local/bin" would be read as "/home/a" and "b/.local/bin". The nine
  // fixed folders below HOME therefore go, and the node folder and the six system folders stay.
  EXPECT_EQ(split_path(command.environment["PATH"]),
            (Paths{"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}));
}

TEST_F(RuntimeChannelProfileTest, TheAppsProviderReplacesTheGlobalBridge) {
  const fs::path agent = f.home / ".pi" / "agent";
  // Two packages with different fates: the bridge has its files below and can load, while
  // solvan-logger is refused by name and needs no files here.
  put_file(agent / "settings.json", R"({"packages": ["npm:pi-claude-bridge", "npm:solvan-logger"]})");
  put_file(agent / "npm" / "node_modules" / "pi-claude-bridge" / "package.json",
           R"({"pi": {"extensions": ["./index.ts"]}})");
  put_file(agent / "npm" / "node_modules" / "pi-claude-bridge" / "index.ts", "");
  put_file(agent / "extensions" / "mine.ts", "");
  const std::string writer =
      "Global Pi package 'npm:solvan-logger' was refused: conversation writers stay excluded from Desktop "
      "invocations.";

  RuntimeChannelProfile p;
  p.home = f.home;
  GlobalExtensionResolution without = p.pi_extensions();
  EXPECT_EQ(without.paths, (Paths{fs::canonical(agent / "npm/node_modules/pi-claude-bridge/index.ts"),
                                  fs::canonical(agent / "extensions/mine.ts")}));
  EXPECT_EQ(without.warnings, std::vector<std::string>{writer});

  // With a provider set, its path goes first and exactly as given, while global extensions are
  // resolved to canonical paths. The bridge then drops out and leaves a warning in its place.
  p.provider_extension = "/app/anthropic/provider/src/index.ts";
  GlobalExtensionResolution with = p.pi_extensions();
  EXPECT_EQ(with.paths, (Paths{*p.provider_extension, fs::canonical(agent / "extensions/mine.ts")}));
  EXPECT_EQ(with.warnings,
            (std::vector<std::string>{
                "Global Pi package 'npm:pi-claude-bridge' was not loaded: Quillmar runs its own copy.", writer}));
}

TEST(RuntimeChannelRecords, AStoredRecordMustComeFromThisBuildsChannel) {
  const std::string user_made_dev =
      "This conversation belongs to another Quillmar build: it was made by the user build, and this is the "
      "development build.";
  struct Case {
    RuntimeChannel channel;
    ordered_json record;
    std::string error;  // empty: passes
  };
  // A record with no channel text, whether missing, null, a number or not an object, counts as
  // made by the user build. Evaluation records itself as "user", so "evaluation" is refused even
  // by an Evaluation build, whose message then calls it the user build. The comparison minds case,
  // so "User" is foreign too.
  const Case cases[] = {
      {RuntimeChannel::User, ordered_json::object(), ""},
      {RuntimeChannel::Evaluation, ordered_json::object(), ""},
      {RuntimeChannel::User, {{"runtimeChannel", "user"}}, ""},
      {RuntimeChannel::User, {{"runtimeChannel", 1}}, ""},
      {RuntimeChannel::User, ordered_json::array({"development"}), ""},
      {RuntimeChannel::Development, {{"runtimeChannel", "development"}}, ""},
      {RuntimeChannel::Development, ordered_json::object(), user_made_dev},
      {RuntimeChannel::Development, {{"runtimeChannel", nullptr}}, user_made_dev},
      {RuntimeChannel::User,
       {{"runtimeChannel", "User"}},
       "This conversation belongs to another Quillmar build: it was made by the User build, and this is the user "
       "build."},
      {RuntimeChannel::User,
       {{"runtimeChannel", "evaluation"}},
       "This conversation belongs to another Quillmar build: it was made by the evaluation build, and this is the "
       "user build."},
      {RuntimeChannel::Evaluation,
       {{"runtimeChannel", "evaluation"}},
       "This conversation belongs to another Quillmar build: it was made by the evaluation build, and this is the "
       "user build."},
      {RuntimeChannel::Development,
       {{"runtimeChannel", "evaluation"}},
       "This conversation belongs to another Quillmar build: it was made by the evaluation build, and this is the "
       "development build."},
  };
  for (const Case& c : cases) {
    Status s = validate_record_runtime_channel(c.channel, c.record);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.record;
  }
}

TEST_F(RuntimeChannelProfileTest, ThreadRecordsNeedAResolvableRuntime) {
  const ordered_json record = {{"runtimeChannel", "user"}};
  // The record matches this build, yet the call fails: the runtime is resolved first, and its
  // error is passed on before the channel counts.
  EXPECT_EQ(thread_channel(f, record, f.lookup).error(), kHomeUnbound);
  f.bind();
  EXPECT_EQ(thread_channel(f, record, f.lookup).error(), kPiNotInstalled);
  f.install_pi();
  EXPECT_TRUE(thread_channel(f, record, f.lookup).ok());
  // The runtime resolves now, so only the foreign channel in the record can cause this refusal.
  EXPECT_FALSE(thread_channel(f, {{"runtimeChannel", "development"}}, f.lookup).ok());
}

}  // namespace
}  // namespace quillmar
