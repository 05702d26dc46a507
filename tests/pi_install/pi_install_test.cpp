/*
 * Checks the Pi installation from its small parts up to whole runs: reading progress, wording
 * failures, preparing the root folder, matching the installer script against its pin, then
 * run_install itself. The parts are driven by tables of cases. run_install first gets pretend
 * installers that record their arguments or merely claim success, then the build's real installer,
 * fetching two small tarballs from a registry on 127.0.0.1. Tables that alter a runtime build a
 * new fixture for each case, so one change cannot affect the next. The command test sets flags
 * shared by the whole process and has to clear them again.
 */
#include "pi_install/pi_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fake_desktop.h"
#include "main/app.h"
#include "main/dispatcher.h"
#include "pi_install/pi_install_fixture.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::InstallFixture;
using testing::mode_of;
using testing::put_file;
using testing::replace_with;

const std::string kMissing(kMissingHostRuntime);

// Folds a status into one string, so a single comparison covers success and the exact error, and a
// failing test prints the sentence it got.
std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error(); }

TEST(PiInstallProgress, AcceptsOnlyWholeCountsWithinTheirTotal) {
  struct Case {
    std::string line;
    std::string payload;  // empty: nothing
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and passes. One more no longer fits,
  // is parsed as a floating-point number and is refused, as are 1.0 and 1e1, which are whole in
  // value but not in form. done may equal total, but a total of 0 is refused. The second row shows
  // that the output order is phase, done, total, whatever the input order.
  const Case cases[] = {
      {R"({"phase":"download","done":0,"total":5})", R"({"phase":"download","done":0,"total":5})"},
      {R"({"total":1,"done":1,"phase":"check"})", R"({"phase":"check","done":1,"total":1})"},
      {R"({"phase":"unpack","done":18446744073709551615,"total":18446744073709551615})",
       R"({"phase":"unpack","done":18446744073709551615,"total":18446744073709551615})"},
      {R"({"phase":"unpack","done":0,"total":18446744073709551616})", ""},
      {R"({"phase":"download","done":0,"total":0})", ""},
      {R"({"phase":"download","done":6,"total":5})", ""},
      {R"({"phase":"download","done":-1,"total":5})", ""},
      {R"({"phase":"download","done":2.5,"total":5})", ""},
      {R"({"phase":"download","done":1.0,"total":5})", ""},
      {R"({"phase":"download","done":1,"total":1e1})", ""},
      {R"({"phase":"download","done":"1","total":5})", ""},
      {R"({"phase":"Download","done":1,"total":5})", ""},
      {R"({"phase":"install","done":1,"total":5})", ""},
      {R"({"phase":["check"],"done":1,"total":5})", ""},
      {R"({"done":1,"total":5})", ""},
      {R"({"phase":"check","total":5})", ""},
      {R"([1])", ""},
  };
  for (const Case& c : cases) {
    std::optional<PiInstallProgress> progress = progress_from(ordered_json::parse(c.line));
    // A refused line gives no progress, shown here as an empty string; an accepted one can never
    // look like that, because its JSON has at least its braces.
    EXPECT_EQ(progress ? progress->to_json().dump() : "", c.payload) << c.line;
  }
}

TEST(PiInstallSentences, EachReasonCodeHasItsSentence) {
  const fs::path log = "/data/com.solvanloom.quillmar/pi/install.log";
  const std::string cannot = "This copy of Quillmar cannot install Pi. Reinstall the app.";
  const std::string generic = "Pi could not be installed. Try again; details are in " + log.string() + ".";
  // Codes are matched exactly: "Usage" with a capital and "check_failed " with a trailing space
  // both fall through to the generic sentence, as do an empty and an unknown code. In this table
  // only the generic sentence names the log file.
  const std::pair<const char*, std::string> cases[] = {
      {"usage", cannot},
      {"invalid_target", cannot},
      {"source_mismatch", cannot},
      {"lockfile_invalid", cannot},
      {"lockfile_mismatch", cannot},
      {"platform_unsupported", cannot},
      {"check_failed",
       "Pi was downloaded but did not start, so it was not installed. Try again; if it fails again, reinstall "
       "Quillmar."},
      {"unsafe_package",
       "A downloaded Pi package was not the one this app expects, so nothing was installed. Try again later."},
      {"integrity_mismatch",
       "A downloaded Pi package was not the one this app expects, so nothing was installed. Try again later."},
      {"download_failed",
       "Pi could not be downloaded. Check your internet connection and try again; what was already downloaded is "
       "kept."},
      {"already_installing", "Pi is already being installed. Wait for it to finish."},
      {"Usage", generic},
      {"check_failed ", generic},
      {"", generic},
      {"failed", generic},
  };
  for (const auto& [reason, sentence] : cases) {
    // The quotes make an empty code or a trailing space visible when a case fails.
    EXPECT_EQ(describe_install_failure(reason, log), sentence) << '"' << reason << '"';
  }
  EXPECT_EQ(generic_install_failure(log), generic);
}

TEST(PiInstallRoot, AcceptsOnlyARealFolderAndMakesAMissingOneOwnerOnly) {
  testing::TempFolder temp;
  const fs::path existing = temp / "existing";
  // The mode is set by hand afterwards, because the umask decides what a newly created folder
  // gets.
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  EXPECT_TRUE(private_root(existing).ok());
  EXPECT_EQ(mode_of(existing), 0755u);  // left as it was

  const fs::path made = temp / "made";
  EXPECT_TRUE(private_root(made).ok());
  EXPECT_TRUE(fs::is_directory(made));
  // Only a folder that private_root makes itself is closed to others; the existing one above kept
  // its 0755.
  EXPECT_EQ(mode_of(made), 0700u);

  put_file(temp / "file", "x");
  fs::create_directory_symlink(existing, temp / "link");
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  // "link" leads to a real folder and is refused all the same, so the path itself is judged and
  // not what it points to.
  for (const char* name : {"file", "link", "dangling"}) {
    EXPECT_EQ(outcome(private_root(temp / name)), (temp / name).string() + " is not a folder Quillmar made.");
  }
  // The dangling link must survive the refusal: it was neither replaced nor followed to create its
  // target.
  EXPECT_TRUE(fs::is_symlink(temp / "dangling"));
  // Only the last folder of the path is made. With the parent "no" absent the call fails, and the
  // system's error text ends the sentence.
  EXPECT_EQ(outcome(private_root(temp / "no" / "pi")),
            "Could not create " + (temp / "no" / "pi").string() + ": No such file or directory");
}

TEST(PiInstallTrust, TheInstallerMustMatchItsPin) {
  {
    // An untouched fixture has to pass first; otherwise the refusals below could come from the
    // fixture and not from each case's change.
    InstallFixture f;
    Result<fs::path> trusted = trusted_installer(f.host);
    ASSERT_TRUE(trusted.ok()) << trusted.error();
    EXPECT_EQ(*trusted, f.host / kInstallerScript);
  }
  struct Case {
    const char* name;
    std::function<void(const fs::path& host)> change;
  };
  const Case cases[] = {
      {"script changed",
       [](const fs::path& host) {
         // An added newline leaves the script working but changes its hash, and that alone is
         // enough for a refusal.
         replace_with(host / kInstallerScript, *testing::read_file(host / kInstallerScript) + "\n");
       }},
      {"script missing", [](const fs::path& host) { fs::remove(host / kInstallerScript); }},
      {"script is a link",
       [](const fs::path& host) {
         // The link leads to the very same bytes, so their hash would still match the pin. The
         // refusal is for being a link.
         fs::rename(host / kInstallerScript, host / "real.mjs");
         fs::create_symlink(host / "real.mjs", host / kInstallerScript);
       }},
      {"pin missing", [](const fs::path& host) { testing::set_pin(host, "/piInstaller/sha256", nullptr); }},
      {"pin and script missing",
       [](const fs::path& host) {
         // With neither a pin nor a script, two absences must not count as a match.
         testing::set_pin(host, "/piInstaller", nullptr);
         fs::remove(host / kInstallerScript);
       }},
      {"pin not a string", [](const fs::path& host) { testing::set_pin(host, "/piInstaller/sha256", 1); }},
      {"pin in upper case",
       [](const fs::path& host) {
         // The pin is the right hash spelled in capitals. It is still refused, so the comparison
         // is on the lower-case text and does not fold case.
         std::string pin = sha256_hex(*testing::read_file(host / kInstallerScript));
         for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         testing::set_pin(host, "/piInstaller/sha256", pin);
       }},
      {"receipt not JSON", [](const fs::path& host) { replace_with(host / kPinReceiptFile, "{"); }},
  };
  for (const Case& c : cases) {
    InstallFixture f;
    c.change(f.host);
    Result<fs::path> r = trusted_installer(f.host);
    // Whatever the damage, the answer is the same sentence. If a case were accepted by mistake, it
    // would show up as "ok" beside its name.
    EXPECT_EQ(r.ok() ? "ok" : r.error(), kMissing) << c.name;
  }
}

// run_install with installers that only pretend.
class PiInstallSteps : public ::testing::Test {
 protected:
  // Writes what it was given, then a complete install at --target.
  std::string installing_fake() const {
    // Each value is read as the argument that follows its flag, so the receipt carries the very
    // lockfile hash that run_install passed. argv.json is written to the working folder, and the
    // tests read it back from the Pi root, which also proves where the installer is started.
    return f.fake_installer(R"(
      const argv = process.argv.slice(2);
      fs.writeFileSync('argv.json', JSON.stringify(argv));
      const target = argv[argv.indexOf('--target') + 1];
      const dist = target + '/node_modules/@earendil-works/pi-coding-agent/dist';
      fs.mkdirSync(dist, {recursive: true});
      fs.writeFileSync(dist + '/cli.js', '', {mode: 0o755});
      fs.writeFileSync(target + '/install-receipt.json', JSON.stringify({
        package: '@earendil-works/pi-coding-agent', version: '1.6.0',
        lockfileSha256: argv[argv.indexOf('--lock-sha256') + 1], bin: 'dist/cli.js'}));
      process.stdout.write('{"event":"installed"}\n');)");
  }

  InstallFixture f;
  EventLog log;
};

TEST_F(PiInstallSteps, RunsTheInstallerWithThePinsAndResolvesTheCopy) {
  // The script and its pin are changed together; a script that differs from its pin would be
  // refused before it started.
  testing::pin_installer(f.host, installing_fake());
  ASSERT_EQ(outcome(run_install(f.app_data, f.host, log.emitter())), "ok");
  EXPECT_EQ(mode_of(f.root), 0700u);
  // Compared as a whole array, so the order counts and one extra or missing argument fails the
  // test.
  const std::vector<std::string> want = {"--lockfile",    (f.host / "pi" / "package-lock.json").string(),
                                         "--lock-sha256", f.pi.lockfile_sha256,
                                         "--pi-root",     f.root.string(),
                                         "--target",      f.pi_folder().string()};
  EXPECT_EQ(ordered_json::parse(*testing::read_file(f.root / "argv.json")), ordered_json(want));
  // The installer's "installed" event is not taken as proof; the copy it left must also resolve as
  // the app would resolve it.
  EXPECT_TRUE(resolve_app_pi(f.app_data, f.host).ok());

  // A registry for the run comes last.
  ASSERT_EQ(outcome(run_install(f.app_data, f.host, log.emitter(), {.registry = "http://127.0.0.1:9/"})), "ok");
  std::vector<std::string> with_registry = want;
  with_registry.insert(with_registry.end(), {"--registry", "http://127.0.0.1:9/"});
  // The second run overwrote argv.json, so this reads the new arguments. It also shows that
  // installing over an existing copy succeeds.
  EXPECT_EQ(ordered_json::parse(*testing::read_file(f.root / "argv.json")), ordered_json(with_registry));
}

TEST_F(PiInstallSteps, RefusesBeforeStartingTheInstaller) {
  struct Case {
    const char* name;
    std::function<void(InstallFixture&)> change;
    // A function and not a string, because some sentences contain the root path of a fixture that
    // does not exist until the case runs.
    std::function<std::string(const InstallFixture&)> want;
  };
  auto missing = [](const InstallFixture&) { return kMissing; };
  const Case cases[] = {
      {"a changed byte in the lockfile",
       [](InstallFixture& g) {
         std::string lock = *testing::read_file(g.host / "pi" / "package-lock.json");
         // Changes the first '3' in the lockfile to a '2', so its length stays the same and its
         // hash does not. It relies on the fixture's lockfile having a '3'.
         lock[lock.find('3')] = '2';
         replace_with(g.host / "pi" / "package-lock.json", lock);
       },
       missing},
      {"no lockfile", [](InstallFixture& g) { fs::remove(g.host / "pi" / "package-lock.json"); }, missing},
      {"no Pi pins", [](InstallFixture& g) { testing::set_pin(g.host, "/pi", nullptr); }, missing},
      {"no installer pin and no installer",
       [](InstallFixture& g) {
         testing::set_pin(g.host, "/piInstaller", nullptr);
         fs::remove(g.host / kInstallerScript);
       },
       missing},
      {"an installer that differs from its pin",
       [](InstallFixture& g) { replace_with(g.host / kInstallerScript, g.fake_installer("")); }, missing},
      {"a file where the root belongs", [](InstallFixture& g) { put_file(g.root, "x"); },
       [](const InstallFixture& g) { return g.root.string() + " is not a folder Quillmar made."; }},
      {"a link where the root belongs",
       [](InstallFixture& g) {
         // The link leads to a real, empty folder, so the refusal cannot be put down to a missing
         // target.
         fs::create_directory(g.temp / "elsewhere");
         fs::create_directory_symlink(g.temp / "elsewhere", g.root);
       },
       [](const InstallFixture& g) { return g.root.string() + " is not a folder Quillmar made."; }},
      {"no application-data folder", [](InstallFixture& g) { fs::remove_all(g.app_data); },
       [](const InstallFixture& g) { return "Could not create " + g.root.string() + ": No such file or directory"; }},
  };
  for (const Case& c : cases) {
    InstallFixture g;
    // The change is made after the fixture is complete, so each case has exactly one thing wrong
    // with it, or one pair of things.
    c.change(g);
    EXPECT_EQ(outcome(run_install(g.app_data, g.host, log.emitter())), c.want(g)) << c.name;
    // The error alone would not show when the refusal came; this shows that no installer had been
    // started by then.
    EXPECT_FALSE(g.installer_ran()) << c.name;
  }
}

TEST_F(PiInstallSteps, AnInstallThatDoesNotResolveFails) {
  // The fixture's installer says "installed" and exits 0, leaving no receipt.
  EXPECT_EQ(outcome(run_install(f.app_data, f.host, log.emitter())), std::string(kPiNotInstalled));
  // The installer did run and reported success, so the error comes from the check made after it.
  EXPECT_TRUE(f.installer_ran());
}

TEST(PiInstallCommand, EachKindRefusesAtOnceWhileAnInstallOfItsKindRuns) {
  testing::FakeDesktop desktop;
  App app(desktop);
  struct Case {
    const char* command;
    // A reference to the real flag, so that setting it here is what the command sees.
    std::atomic<bool>& flag;
    std::string_view sentence;
  };
  const Case cases[] = {{"install_pi", INSTALLING_PI, kPiAlreadyInstalling},
                        {"install_anthropic_provider", INSTALLING_ANTHROPIC, kAnthropicAlreadyInstalling}};
  for (const Case& c : cases) {
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr) << c.command;
    EXPECT_EQ(spec->mode, Mode::Async) << c.command;
    EXPECT_FALSE(spec->serial) << c.command;
    // Setting the flag by hand plays the part of a running install, so no installer is needed. A
    // refused request must leave it set; clearing it would let a third request in beside the
    // running install.
    c.flag = true;
    Result<ordered_json> answer = run_command(app, *spec, nlohmann::json::object());
    EXPECT_EQ(answer.ok() ? "ok" : answer.error(), std::string(c.sentence)) << c.command;
    EXPECT_TRUE(c.flag) << c.command;  // the running install still owns it
    // The flags outlive this test's App, so one left set would make later installs in the same
    // process be refused.
    c.flag = false;
  }
}

// The real installer of the build, fetching from a registry on 127.0.0.1.
class PiInstallFromRegistry : public ::testing::Test {
 protected:
  // Order matters here: both tarballs are built first, because the lockfile must carry the hashes
  // of their exact bytes. Apart from the root entry, the lockfile names two packages, which is why
  // progress later counts to 2.
  PiInstallFromRegistry() {
    testing::pin_installer(f.host, *testing::read_file(testing::built_runtime() / kInstallerScript));
    // The package's postinstall script would create the marker file if anything ran it, so the
    // marker's absence is the proof that it did not.
    pi_tarball = testing::npm_tarball(
        f.temp / "pi-pkg",
        {{"package.json",
          ordered_json{
              {"name", "@earendil-works/pi-coding-agent"},
              {"version", "1.6.0"},
              {"bin", {{"pi", "./dist/cli.js"}}},
              {"scripts", {{"postinstall", "node -e \"require('fs').writeFileSync('" + marker.string() + "', '')\""}}}}
              .dump()},
         {"dist/cli.js", "#!/usr/bin/env node\nif (process.argv[2] === '--version') console.log('1.6.0');\n"}});
    dep_tarball = testing::npm_tarball(
        f.temp / "dep-pkg",
        {{"package.json", R"({"name":"left-pad","version":"1.3.0"})"}, {"index.js", "module.exports = 1;\n"}});
    f.use_lockfile(ordered_json{
        {"name", "quillmar-pi"},
        {"lockfileVersion", 3},
        {"packages",
         {{"", {{"name", "quillmar-pi"}, {"dependencies", {{"@earendil-works/pi-coding-agent", "1.6.0"}}}}},
          {"node_modules/@earendil-works/pi-coding-agent",
           {{"version", "1.6.0"}, {"integrity", testing::sha512_integrity(pi_tarball)}, {"hasInstallScript", true}}},
          {"node_modules/left-pad", {{"version", "1.3.0"}, {"integrity", testing::sha512_integrity(dep_tarball)}}}}}}
                       .dump(2));
  }

  InstallFixture f;
  EventLog log;
  // Declared after f, because members are initialised in order of declaration and this one uses
  // f.temp. The constructor body then already has it for the postinstall script.
  fs::path marker = f.temp / "postinstall-ran";
  std::string pi_tarball, dep_tarball;
  // In npm's path the scope belongs to the package name but not to the file name:
  // "@earendil-works/pi-coding-agent" stands before "/-/", and only "pi-coding-agent-1.6.0.tgz"
  // after it.
  const std::string pi_path = "/@earendil-works/pi-coding-agent/-/pi-coding-agent-1.6.0.tgz";
  const std::string dep_path = "/left-pad/-/left-pad-1.3.0.tgz";
};

TEST_F(PiInstallFromRegistry, InstallsWhatTheLockfileNames) {
  testing::LocalRegistry registry({{pi_path, pi_tarball}, {dep_path, dep_tarball}});
  ASSERT_EQ(outcome(run_install(f.app_data, f.host, log.emitter(), {.registry = registry.url()})), "ok");
  Result<AppPi> pi = resolve_app_pi(f.app_data, f.host);
  ASSERT_TRUE(pi.ok()) << pi.error();
  // The expected path is made canonical too, so a symlink in the temporary folder's own path
  // cannot make the two differ.
  EXPECT_EQ(pi->script, fs::canonical(f.package_folder() / "dist" / "cli.js"));
  EXPECT_TRUE(fs::exists(f.pi_folder() / "node_modules" / "left-pad" / "index.js"));
  EXPECT_FALSE(fs::exists(marker));  // no package script ran
  EXPECT_TRUE(fs::exists(f.root / kInstallLog));

  std::map<std::string, uint64_t> last_done;
  for (const auto& [event, text] : log.events()) {
    EXPECT_EQ(event, "pi-install-progress");
    ordered_json payload = ordered_json::parse(text);
    EXPECT_LE(payload["done"].get<uint64_t>(), payload["total"].get<uint64_t>()) << text;
    EXPECT_EQ(payload["total"], 2) << text;
    // Later events overwrite earlier ones, so the map ends with the last count of each phase.
    last_done[payload["phase"]] = payload["done"];
  }
  // Each of the three phases has to finish at 2 of 2, and no other phase may have reported.
  EXPECT_EQ(last_done, (std::map<std::string, uint64_t>{{"check", 2}, {"download", 2}, {"unpack", 2}}));
}

TEST_F(PiInstallFromRegistry, ATarballThatDiffersFromItsIntegrityInstallsNothing) {
  // A copy is altered, so the lockfile still carries the integrity of the original. One flipped
  // bit keeps the size the same and leaves only the hash to tell them apart.
  std::string altered = pi_tarball;
  altered[altered.size() / 2] ^= 1;
  testing::LocalRegistry registry({{pi_path, altered}, {dep_path, dep_tarball}});
  EXPECT_EQ(outcome(run_install(f.app_data, f.host, log.emitter(), {.registry = registry.url()})),
            "A downloaded Pi package was not the one this app expects, so nothing was installed. Try again later.");
  Result<AppPi> pi = resolve_app_pi(f.app_data, f.host);
  EXPECT_EQ(pi.ok() ? "ok" : pi.error(), std::string(kPiNotInstalled));
  EXPECT_FALSE(fs::exists(f.pi_folder()));
  // The download cache and the log may stay behind after a failure; any other entry would be the
  // remains of a half-made install.
  for (const auto& entry : fs::directory_iterator(f.root)) {
    EXPECT_TRUE(entry.path().filename() == "cache" || entry.path().filename() == kInstallLog) << entry.path();
  }
}

}  // namespace
}  // namespace quillmar
