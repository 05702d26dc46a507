// The Claude Code provider install: its sentences, its steps before the
// installer, the installer's command line, and the build's installer against
// a package registry on 127.0.0.1.
#include <gtest/gtest.h>

#include "anthropic_provider/anthropic_provider.h"
#include "pi_install/pi_install.h"
#include "pi_install/pi_install_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::InstallFixture;
using testing::put_file;
using testing::replace_with;

// Runs the Claude Code provider install at three depths: the mapping from a reason code to a
// sentence, run_anthropic_install with scripted installers, and the same call with the build's own
// installer and a local registry. Both fixtures hold an InstallFixture, whose pin receipt must
// match the files in its host folder; a test breaks that match on purpose or pins again after a
// change. A run checks the runtime, starts the installer in the anthropic folder, forwards its
// progress and then needs a copy that resolves on disk. Tests therefore compare the returned
// sentence and also look at what was left behind.
const std::string kMissing(kMissingHostRuntime);

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the sentence itself.
std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error(); }

// Several codes share a sentence on purpose, so a table row proves the wording, not which code was
// raised.
TEST(AnthropicInstallSentences, EachReasonCodeHasTheProvidersSentence) {
  const fs::path log = "/data/com.solvanloom.quillmar/anthropic/install.log";
  const std::string cannot = "This copy of Quillmar cannot install Claude Code. Reinstall the app.";
  // The one sentence here that names the log. It is the fallback for codes outside the table, and
  // matching is case-sensitive: "Platform_unsupported" lands here while "platform_unsupported" has
  // its own sentence.
  const std::string generic = "Claude Code could not be installed. Try again; details are in " + log.string() + ".";
  const std::pair<const char*, std::string> cases[] = {
      {"usage", cannot},
      {"invalid_target", cannot},
      {"source_mismatch", cannot},
      {"lockfile_invalid", cannot},
      {"lockfile_mismatch", cannot},
      {"platform_unsupported", "Claude models are not available for this computer in this version of Quillmar."},
      {"check_failed",
       "Claude Code was downloaded but did not start, so it was not installed. Try again; if it fails again, "
       "reinstall Quillmar."},
      {"unsafe_package",
       "A downloaded package for Claude Code was not the one this app expects, so nothing was installed. Try again "
       "later."},
      {"integrity_mismatch",
       "A downloaded package for Claude Code was not the one this app expects, so nothing was installed. Try again "
       "later."},
      {"download_failed",
       "Claude Code could not be downloaded. Check your internet connection and try again; what was already "
       "downloaded is kept."},
      {"already_installing", "Claude Code is already being installed. Wait for it to finish."},
      {"Platform_unsupported", generic},
      {"", generic},
      {"failed", generic},
  };
  // The quotes around the reason keep the empty code visible in a failure message.
  for (const auto& [reason, sentence] : cases) {
    EXPECT_EQ(describe_anthropic_install_failure(reason, log), sentence) << '"' << reason << '"';
  }
  // The same code means something else for Pi.
  EXPECT_EQ(describe_install_failure("platform_unsupported", log),
            "This copy of Quillmar cannot install Pi. Reinstall the app.");
}

// run_anthropic_install with installers that only pretend.
class AnthropicInstallSteps : public ::testing::Test {
 protected:
  // Notes its command line, environment and working folder, then writes a
  // complete install at --target.
  std::string installing_fake() const {
    // Each value is read as the argument after its flag. The receipt repeats the digests the
    // installer was handed, so the copy can resolve afterwards without the fake computing
    // anything. In this raw string the \n stays two characters for JavaScript to turn into a line
    // break, which ends each event line.
    return f.fake_installer(R"(
      const argv = process.argv.slice(2);
      fs.writeFileSync('seen.json', JSON.stringify({argv, env: process.env, cwd: process.cwd()}));
      const at = (flag) => argv[argv.indexOf(flag) + 1];
      fs.mkdirSync(at('--target') + '/provider/src', {recursive: true});
      fs.writeFileSync(at('--target') + '/provider/src/index.ts', '');
      fs.writeFileSync(at('--target') + '/install-receipt.json', JSON.stringify({kind: 'anthropic',
        sourceSha256: at('--source-sha256'), lockfileSha256: at('--lock-sha256'), entry: 'provider/src/index.ts'}));
      process.stdout.write('{"event":"progress","phase":"download","done":0,"total":2}\n{"event":"installed"}\n');)");
  }

  // GoogleTest builds a new fixture object for each TEST_F, so changes to this runtime folder do
  // not reach another test.
  InstallFixture f;
  EventLog log;
};

// The full successful path with a scripted installer: command line, environment, working folder,
// forwarded events, and finally the lookup of the finished copy.
TEST_F(AnthropicInstallSteps, RunsTheInstallerWithTheProviderRowAndResolvesTheCopy) {
  // Writes the script and its SHA-256 together. A script replaced without its pin is refused
  // before it starts, as a case in the next test shows.
  testing::pin_installer(f.host, installing_fake());
  ASSERT_EQ(outcome(run_anthropic_install(f.app_data, f.host, log.emitter())), "ok");
  EXPECT_EQ(testing::mode_of(f.anthropic_root), 0700u);
  // Compared as a whole array, so a missing, extra or reordered argument fails. The digests come
  // from the fixture's own fields, which its helpers update along with the receipt.
  const std::vector<std::string> want = {"--kind",          "anthropic",
                                         "--source",        f.provider_source.string(),
                                         "--source-sha256", f.anthropic.source_sha256,
                                         "--claude-code",   f.anthropic.claude_code,
                                         "--lockfile",      (f.host / "anthropic" / "package-lock.json").string(),
                                         "--lock-sha256",   f.anthropic.lockfile_sha256,
                                         "--pi-root",       f.anthropic_root.string(),
                                         "--target",        f.provider_folder().string()};
  // The fake writes this file under a relative name, so finding it in the provider root already
  // depends on the working folder being right.
  ordered_json seen = ordered_json::parse(*testing::read_file(f.anthropic_root / "seen.json"));
  EXPECT_EQ(seen["argv"], ordered_json(want));
  // Holds because the fixture's node script unsets PWD before it starts Node.js; the shell would
  // otherwise export it and the object would not be empty.
  EXPECT_EQ(seen["env"], ordered_json::object());
  // process.cwd() reports a path with links resolved, hence the canonical form on the expected
  // side.
  EXPECT_EQ(seen["cwd"], fs::canonical(f.anthropic_root).string());
  using Event = std::pair<std::string, std::string>;
  // The fake printed two events but one is expected: "installed" is an outcome and is not
  // forwarded. The payload also loses its "event" field, since the name travels separately.
  EXPECT_EQ(log.events(),
            (std::vector<Event>{{"anthropic-install-progress", R"({"phase":"download","done":0,"total":2})"}}));
  // A separate lookup from the same two folders, showing that the install can be found again from
  // what is on disk.
  Result<fs::path> entry = resolve_app_anthropic(f.app_data, f.host);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(*entry, fs::canonical(f.provider_folder() / kAnthropicEntry));
}

// Each case spoils one precondition and expects both the right sentence and an installer that
// never started.
TEST_F(AnthropicInstallSteps, RefusesBeforeStartingTheInstaller) {
  struct Case {
    const char* name;
    std::function<void(InstallFixture&)> change;
    // A function rather than a string because one expected sentence contains a path inside the
    // fixture, which does not exist until the loop creates it.
    std::function<std::string(const InstallFixture&)> want;
  };
  auto missing = [](const InstallFixture&) { return kMissing; };
  const Case cases[] = {
      {"no provider entry", [](InstallFixture& g) { fs::remove(g.provider_source / "src" / "index.ts"); }, missing},
      {"a folder where the provider entry belongs",
       [](InstallFixture& g) {
         // The file has to go first, since create_directory cannot replace a regular file. The
         // path then exists but is not a file, so a bare existence check would wrongly pass it.
         fs::remove(g.provider_source / "src" / "index.ts");
         fs::create_directory(g.provider_source / "src" / "index.ts");
       },
       missing},
      {"no Claude Code pin", [](InstallFixture& g) { testing::set_pin(g.host, "/anthropic/claudeCode", nullptr); },
       missing},
      {"an empty Claude Code pin", [](InstallFixture& g) { testing::set_pin(g.host, "/anthropic/claudeCode", ""); },
       missing},
      {"a changed byte in the provider lockfile",
       [](InstallFixture& g) { replace_with(g.host / "anthropic" / "package-lock.json", "{}"); }, missing},
      {"no provider lockfile", [](InstallFixture& g) { fs::remove(g.host / "anthropic" / "package-lock.json"); },
       missing},
      {"an installer that differs from its pin",
       [](InstallFixture& g) { replace_with(g.host / kInstallerScript, g.fake_installer("")); }, missing},
      {"a file where the provider root belongs", [](InstallFixture& g) { put_file(g.anthropic_root, "x"); },
       [](const InstallFixture& g) { return g.anthropic_root.string() + " is not a folder Quillmar made."; }},
  };
  for (const Case& c : cases) {
    // A new fixture per case, since the changes are destructive and would otherwise add up and
    // hide which one caused the refusal.
    InstallFixture g;
    c.change(g);
    EXPECT_EQ(outcome(run_anthropic_install(g.app_data, g.host, log.emitter())), c.want(g)) << c.name;
    // Scripts from fake_installer note their start in their first statement, so the missing note
    // shows that the refusal came earlier. The case with a differing installer also uses such a
    // script, so running it would be noticed.
    EXPECT_FALSE(g.installer_ran()) << c.name;
  }
  // A link to the entry file counts as the file.
  InstallFixture g;
  // Moves the real file out before linking back to it, so the entry path is a symbolic link to a
  // regular file.
  fs::rename(g.provider_source / "src" / "index.ts", g.temp / "index.ts");
  fs::create_symlink(g.temp / "index.ts", g.provider_source / "src" / "index.ts");
  // The fixture's default installer reports success but writes no copy, so this error comes from
  // the lookup after the run. Together with the note of its start, it shows the link passed the
  // earlier checks.
  EXPECT_EQ(outcome(run_anthropic_install(g.app_data, g.host, log.emitter())), std::string(kAnthropicNotInstalled));
  EXPECT_TRUE(g.installer_ran());
}

// Covers how the provider's wording is combined with what the installer printed. A "failed" event
// without a reason gives the plain generic sentence, while a run with no outcome adds its last
// line of standard error, here "no route".
TEST_F(AnthropicInstallSteps, TheInstallersOutcomeGivesTheProvidersSentences) {
  const std::string generic = "Claude Code could not be installed. Try again; details are in " +
                              (f.anthropic_root / kInstallLog).string() + ".";
  const std::pair<std::string, std::string> cases[] = {
      {R"(process.stdout.write('{"event":"failed"}\n'); process.exitCode = 1;)", generic},
      {R"(process.stdout.write('{"event":"failed","reason":"platform_unsupported"}\n'); process.exitCode = 1;)",
       "Claude models are not available for this computer in this version of Quillmar."},
      {R"(process.stderr.write('no route\n'); process.exitCode = 1;)", generic + " (no route)"},
      // Says it installed, but left nothing that resolves.
      {R"(process.stdout.write('{"event":"installed"}\n');)", std::string(kAnthropicNotInstalled)},
  };
  for (const auto& [body, want] : cases) {
    // The fixture is shared by all bodies, so each script must be pinned again before its run.
    testing::pin_installer(f.host, f.fake_installer(body));
    EXPECT_EQ(outcome(run_anthropic_install(f.app_data, f.host, log.emitter())), want) << body;
  }
}

// The build's installer, fetching a stand-in Claude Code from a registry on
// 127.0.0.1: a wrapper package whose install script would link the
// executable, and the platform package holding it.
class AnthropicInstallFromRegistry : public ::testing::Test {
 protected:
  // The order matters: both tarballs must exist before the lockfile, which records their SHA-512
  // integrity.
  AnthropicInstallFromRegistry() {
    // Takes the installer from the build's runtime folder, so these tests need a finished build.
    // Pinning the same bytes lets it pass the digest check.
    testing::pin_installer(f.host, *testing::read_file(testing::built_runtime() / kInstallerScript));
    // The wrapper's program exits with 126 and prints no version, and its postinstall script would
    // create the marker file. An install that relied on either would be noticed.
    wrapper = testing::npm_tarball(
        f.temp / "wrapper", {{"package.json", ordered_json{{"name", "@anthropic-ai/claude-code"},
                                                           {"version", "2.1.0"},
                                                           {"bin", {{"claude", "bin/claude.exe"}}},
                                                           {"scripts", {{"postinstall", "touch " + marker.string()}}}}
                                                  .dump()},
                             {"bin/claude.exe", "#!/bin/sh\nexit 126\n"}});
    // The last argument names the file packed with mode 0755; the wrapper passes none, so its stub
    // stays 0644. The printed version is what the last test plays against a different pin.
    platform = testing::npm_tarball(
        f.temp / "platform",
        {{"package.json",
          R"({"name":"@anthropic-ai/claude-code-linux-x64","version":"2.1.0","os":["linux"],"cpu":["x64"]})"},
         {"claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n"}},
        "claude");
    // Also pins the new lockfile's digest. The win32 entry carries the integrity of an unrelated
    // text and the registry does not serve it, so asking for it could not succeed.
    f.use_anthropic_lockfile(ordered_json{
        {"name", "quillmar-claude-code"},
        {"lockfileVersion", 3},
        {"packages",
         {{"", {{"name", "quillmar-claude-code"}, {"dependencies", {{"@anthropic-ai/claude-code", "2.1.0"}}}}},
          {"node_modules/@anthropic-ai/claude-code",
           {{"version", "2.1.0"}, {"integrity", testing::sha512_integrity(wrapper)}, {"hasInstallScript", true}}},
          {"node_modules/@anthropic-ai/claude-code-linux-x64",
           {{"version", "2.1.0"},
            {"integrity", testing::sha512_integrity(platform)},
            {"optional", true},
            {"os", {"linux"}},
            {"cpu", {"x64"}}}},
          {"node_modules/@anthropic-ai/claude-code-win32-x64",
           {{"version", "2.1.0"},
            {"integrity", testing::sha512_integrity("never fetched")},
            {"optional", true},
            {"os", {"win32"}},
            {"cpu", {"x64"}}}}}}}.dump(2));
  }

  // Keys must equal the request path exactly, leading slash included, or the registry answers 404.
  // The map holds copies, so a test can damage one without touching the bytes behind the
  // lockfile's integrity.
  std::map<std::string, std::string> files() const { return {{wrapper_path, wrapper}, {platform_path, platform}}; }
  // Nothing of the provider resolves, and no install folder appeared.
  void expect_nothing_installed() const {
    // Both checks are needed: a lookup can fail while a partial folder is still lying at the
    // target.
    Result<fs::path> entry = resolve_app_anthropic(f.app_data, f.host);
    EXPECT_EQ(entry.ok() ? "ok" : entry.error(), std::string(kAnthropicNotInstalled));
    EXPECT_FALSE(fs::exists(f.provider_folder()));
  }

  // Must stay ahead of marker, whose initialiser reads f.temp; members are initialised in the
  // order of their declaration.
  InstallFixture f;
  EventLog log;
  fs::path marker = f.temp / "postinstall-ran";
  // The raw .tgz bytes, filled in by the constructor.
  std::string wrapper, platform;
  const std::string wrapper_path = "/@anthropic-ai/claude-code/-/claude-code-2.1.0.tgz";
  const std::string platform_path = "/@anthropic-ai/claude-code-linux-x64/-/claude-code-linux-x64-2.1.0.tgz";
};

TEST_F(AnthropicInstallFromRegistry, InstallsClaudeCodeAndTheProviderSources) {
  // The server listens as soon as it is constructed, so its port is known when url() is read
  // below.
  testing::LocalRegistry registry(files());
  ASSERT_EQ(outcome(run_anthropic_install(f.app_data, f.host, log.emitter(), {.registry = registry.url()})), "ok");
  Result<fs::path> entry = resolve_app_anthropic(f.app_data, f.host);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(testing::read_file(*entry), testing::read_file(f.provider_source / "src" / "index.ts"));
  // Both sides are parsed, so spacing and indentation in the written receipt do not matter.
  EXPECT_EQ(ordered_json::parse(*testing::read_file(f.provider_folder() / kInstallReceiptFile)),
            ordered_json::parse(f.provider_receipt().dump()));
  EXPECT_TRUE(
      executable_file(f.provider_folder() / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" / "claude"));
  EXPECT_FALSE(fs::exists(marker));  // no package script ran
  EXPECT_TRUE(fs::exists(f.anthropic_root / kInstallLog));
  // One request each for the wrapper and the linux package; the win32 entry was skipped.
  EXPECT_EQ(registry.requests().size(), 2u);
  for (const auto& [event, text] : log.events()) EXPECT_EQ(event, "anthropic-install-progress") << text;
}

TEST_F(AnthropicInstallFromRegistry, ADownloadThatDiffersFromItsIntegrityInstallsNothing) {
  std::map<std::string, std::string> served = files();
  // Flips the lowest bit of the middle byte. The length stays the same, but the SHA-512 no longer
  // matches the lockfile, which was made from the undamaged bytes.
  served[platform_path][served[platform_path].size() / 2] ^= 1;
  testing::LocalRegistry registry(served);
  EXPECT_EQ(outcome(run_anthropic_install(f.app_data, f.host, log.emitter(), {.registry = registry.url()})),
            "A downloaded package for Claude Code was not the one this app expects, so nothing was installed. Try "
            "again later.");
  expect_nothing_installed();
}

TEST_F(AnthropicInstallFromRegistry, ASourceChangedAfterPinningInstallsNothing) {
  testing::LocalRegistry registry(files());
  // The pinned source digest is deliberately not renewed. The entry is still a regular file, so
  // the run gets past that check and the installer is left to find the difference.
  put_file(f.provider_source / "src" / "index.ts", "export default function () { /* changed */ }\n");
  EXPECT_EQ(outcome(run_anthropic_install(f.app_data, f.host, log.emitter(), {.registry = registry.url()})),
            "This copy of Quillmar cannot install Claude Code. Reinstall the app.");
  expect_nothing_installed();
  EXPECT_TRUE(registry.requests().empty());  // refused before any download
}

TEST_F(AnthropicInstallFromRegistry, AClaudeCodeOfAnotherVersionIsNotInstalled) {
  // Changes the receipt alone: the lockfile and both packages stay at 2.1.0 with valid integrity.
  // Downloads therefore succeed, and the run fails at the version check with the sentence for
  // "check_failed".
  testing::set_pin(f.host, "/anthropic/claudeCode", "2.1.1");
  testing::LocalRegistry registry(files());
  EXPECT_EQ(outcome(run_anthropic_install(f.app_data, f.host, log.emitter(), {.registry = registry.url()})),
            "Claude Code was downloaded but did not start, so it was not installed. Try again; if it fails again, "
            "reinstall Quillmar.");
  expect_nothing_installed();
}

}  // namespace
}  // namespace quillmar
