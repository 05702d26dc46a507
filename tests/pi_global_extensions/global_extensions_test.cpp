/*
 * Builds temporary Pi agent folders on disk and checks which extension files the resolver returns
 * and how it explains the ones it leaves out. A test first writes settings, packages and user
 * extensions, then resolves, because the result depends on what is on disk at that moment. Paths
 * and warnings are mostly compared as whole ordered lists, so both order and exact wording are
 * part of what is held fixed. Packages come first in settings order, then the extensions folder by
 * name, and a file reached twice is kept at its first place.
 */
#include "pi_global_extensions/global_extensions.h"

#include <gtest/gtest.h>

#include "pi_toolchain/toolchain_fixture.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using Strings = std::vector<std::string>;

// A user's ~/.pi/agent with helpers to fill it.
class GlobalExtensions : public ::testing::Test {
 protected:
  // Must stay declared before `agent`: members are initialised in declaration order, and the
  // initialiser of `agent` uses this folder.
  testing::TempFolder temp;
  fs::path agent = temp / ".pi" / "agent";

  // Replaces the whole settings file, so a second call in one test discards the first list.
  void settings(const ordered_json& packages) {
    put_file(agent / "settings.json", ordered_json{{"packages", packages}}.dump());
  }
  // A scoped name such as "@maker/kit" contains a slash and so becomes two nested folders.
  fs::path package_folder(const std::string& name) { return agent / "npm" / "node_modules" / name; }
  // A package whose manifest declares `entries`, each created as a file when it is a text.
  fs::path package(const std::string& name, const ordered_json& entries) {
    fs::path folder = package_folder(name);
    put_file(folder / "package.json", ordered_json{{"name", name}, {"pi", {{"extensions", entries}}}}.dump());
    for (const auto& e : entries) {
      // An entry whose text contains "missing" is declared but not created. This also keeps an
      // absolute entry from being written outside the temporary folder, because joining a folder
      // with an absolute path yields the absolute path itself.
      if (e.is_string() && e.get<std::string>().find("missing") == std::string::npos)
        put_file(folder / e.get<std::string>(), "");
    }
    return folder;
  }
  fs::path user(const std::string& name) { return agent / "extensions" / name; }
  GlobalExtensionResolution resolve(const Strings& excepted = {}) {
    return resolve_global_pi_extensions_except(agent, excepted);
  }
  // The resolver returns canonical paths, so expected paths go through this too. It throws if the
  // file does not exist, so it can be called just for files the test has created.
  fs::path canonical(const fs::path& p) { return fs::canonical(p); }
};

// Nothing is written before resolving, so the agent folder itself is absent; that is an ordinary
// state and not worth a warning.
TEST_F(GlobalExtensions, NoPiFolderGivesNothing) {
  GlobalExtensionResolution r = resolve();
  EXPECT_TRUE(r.paths.empty());
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(GlobalExtensions, SettingsWithoutAPackageListAreSilent) {
  put_file(user("a.ts"), "");
  // All of these are valid JSON without a usable package list, including a root that is not an
  // object. They count as "no packages", unlike the truncated text in the next test, which
  // produces a warning.
  for (const std::string text : {"{}", "{\"packages\": {}}", "{\"packages\": \"npm:a\"}", "[1]", "null"}) {
    put_file(agent / "settings.json", text);
    GlobalExtensionResolution r = resolve();
    EXPECT_EQ(r.paths, std::vector<fs::path>{canonical(user("a.ts"))}) << text;
    EXPECT_TRUE(r.warnings.empty()) << text;
  }
  // A folder named settings.json is not a file: skipped without a warning.
  fs::remove(agent / "settings.json");
  fs::create_directory(agent / "settings.json");
  EXPECT_TRUE(resolve().warnings.empty());
}

TEST_F(GlobalExtensions, UnreadableSettingsStillReadTheExtensionsFolder) {
  // Cut off in the middle of the list, so parsing fails. The failure costs the packages alone: the
  // extensions folder is still read.
  put_file(agent / "settings.json", "{\"packages\": [");
  put_file(user("a.ts"), "");
  GlobalExtensionResolution r = resolve();
  EXPECT_EQ(r.warnings, Strings{"Global Pi settings could not be read; installed extension packages were not loaded."});
  EXPECT_EQ(r.paths, std::vector<fs::path>{canonical(user("a.ts"))});
}

TEST_F(GlobalExtensions, PackageEntriesAreMetInListOrder) {
  fs::path a = package("a", {"./index.ts"});
  package("pi-claude-bridge", {"./bridge.ts"});
  // Each kind of bad entry stands beside good ones to show that it is skipped by itself. The
  // warnings follow the list: 42, then git:x, then the excepted bridge.
  settings({"npm:a", 42, "git:x", "npm:pi-claude-bridge"});
  GlobalExtensionResolution r = resolve({"pi-claude-bridge"});
  EXPECT_EQ(r.paths, std::vector<fs::path>{canonical(a / "index.ts")});
  EXPECT_EQ(r.warnings,
            (Strings{"A global Pi package entry is not a string and was not loaded.",
                     "Global Pi package 'git:x' uses an unsupported source and was not loaded.",
                     "Global Pi package 'npm:pi-claude-bridge' was not loaded: Quillmar runs its own copy."}));
  // Nothing excepted: the bridge is admitted after package a.
  EXPECT_EQ(resolve().paths, (std::vector<fs::path>{canonical(a / "index.ts"),
                                                    canonical(package_folder("pi-claude-bridge") / "bridge.ts")}));
}

TEST_F(GlobalExtensions, EachRefusedPackageEntryIsExplained) {
  struct Case {
    std::string entry;
    std::optional<std::string> manifest;  // package.json of the package the entry names
    Strings excepted;
    std::string warning;  // empty: admitted or silently empty
    size_t paths;
  };
  // Shared by the cases whose outcome should depend on the package name or source and not on the
  // manifest.
  const std::string good = R"({"pi": {"extensions": ["./x.ts"]}})";
  // The names show two ways of matching. "solvan-loom" is refused but "solvan-loom-tools" is
  // admitted, so the rest of the name counts, whereas "solvan-logger" is refused even inside a
  // longer scoped name. An empty extensions list is a valid declaration and gives neither path nor
  // warning, while a missing or wrongly typed one is explained.
  const Case cases[] = {
      {"NPM:a", good, {}, "Global Pi package 'NPM:a' uses an unsupported source and was not loaded.", 0},
      {"npm", std::nullopt, {}, "Global Pi package 'npm' uses an unsupported source and was not loaded.", 0},
      {"npm:", std::nullopt, {}, "Global Pi package 'npm:' has no readable package.json and was not loaded.", 0},
      {"npm:solvan-loom",
       good,
       {"solvan-loom"},
       "Global Pi package 'npm:solvan-loom' was refused: Quillmar reaches Solvan only through its own host.",
       0},
      {"npm:solvan-loom-tools", good, {}, "", 1},
      {"npm:solvan-logger",
       good,
       {},
       "Global Pi package 'npm:solvan-logger' was refused: conversation writers stay excluded from Desktop "
       "invocations.",
       0},
      {"npm:@maker/my-solvan-logger-kit",
       good,
       {},
       "Global Pi package 'npm:@maker/my-solvan-logger-kit' was refused: conversation writers stay excluded from "
       "Desktop invocations.",
       0},
      {"npm:@maker/kit", good, {}, "", 1},
      {"npm:gone",
       std::nullopt,
       {},
       "Global Pi package 'npm:gone' has no readable package.json and was not loaded.",
       0},
      {"npm:broken", "{", {}, "Global Pi package 'npm:broken' has no readable package.json and was not loaded.", 0},
      {"npm:nopi",
       R"({"name": "nopi"})",
       {},
       "Global Pi package 'npm:nopi' declares no pi.extensions entries and was not loaded.",
       0},
      {"npm:pistring",
       R"({"pi": "x"})",
       {},
       "Global Pi package 'npm:pistring' declares no pi.extensions entries and was not loaded.",
       0},
      {"npm:notalist",
       R"({"pi": {"extensions": "./x.ts"}})",
       {},
       "Global Pi package 'npm:notalist' declares no pi.extensions entries and was not loaded.",
       0},
      {"npm:empty", R"({"pi": {"extensions": []}})", {}, "", 0},
  };
  // Each case gets its own home in place of the fixture's, so files left by one package cannot
  // affect the next.
  for (const Case& c : cases) {
    testing::TempFolder home;
    const fs::path agent_dir = home / "agent";
    put_file(agent_dir / "settings.json", ordered_json{{"packages", {c.entry}}}.dump());
    if (c.manifest) {
      // Takes what follows the first colon: "npm:@maker/kit" gives "@maker/kit". Without a colon,
      // npos + 1 wraps to 0 and the whole entry would be the name.
      const std::string name = c.entry.substr(c.entry.find(':') + 1);
      const fs::path folder = agent_dir / "npm" / "node_modules" / name;
      put_file(folder / "package.json", *c.manifest);
      // The file is created whatever the manifest says, so a count of 0 in a refused case comes
      // from the refusal and not from an absent file.
      put_file(folder / "x.ts", "");
    }
    GlobalExtensionResolution r = resolve_global_pi_extensions_except(agent_dir, c.excepted);
    // An empty warning text stands for an empty list, not for a list holding one empty string.
    EXPECT_EQ(r.warnings, c.warning.empty() ? Strings{} : Strings{c.warning}) << c.entry;
    EXPECT_EQ(r.paths.size(), c.paths) << c.entry;
  }
}

TEST_F(GlobalExtensions, EntriesOfAPackageAreAdmittedOneByOne) {
  // The explicit length keeps the embedded NUL; built from the plain literal, the string would
  // stop at "./a.js" and name the real file. The 15 covers 6 characters, the NUL, the 7 of
  // "missing" and the literal's closing NUL. The expected warning below must use the same length.
  fs::path p = package("p", {"./a.js", 7, "./missing.js", "/etc/hostname-missing", std::string("./a.js\0missing", 15)});
  settings({"npm:p"});
  GlobalExtensionResolution r = resolve();
  EXPECT_EQ(r.paths, std::vector<fs::path>{canonical(p / "a.js")});
  // The paths in the warnings are joined but not normalised, so "./" stays visible in the middle.
  // That is why the expected texts are built with the same join.
  EXPECT_EQ(r.warnings,
            (Strings{"Global Pi package 'npm:p' declares a non-string extension entry that was not loaded.",
                     "Extension entry '" + (p / "./missing.js").string() +
                         "' from package 'npm:p' does not exist and was not loaded.",
                     // An absolute entry stands for itself.
                     "Extension entry '/etc/hostname-missing' from package 'npm:p' does not exist and was not loaded.",
                     // A NUL cannot be cut off to name a.js.
                     "Extension entry '" + (p / std::string("./a.js\0missing", 15)).string() +
                         "' from package 'npm:p' does not exist and was not loaded."}));
}

TEST_F(GlobalExtensions, ACanonicalPathIsAdmittedOnceAtItsFirstPlace) {
  fs::path a = package("a", {"./shared.ts", "./own.ts"});
  fs::path b = package("b", {"./other.ts"});
  // package() has just created this as a plain file, and create_symlink fails if the name is
  // already taken.
  fs::remove(b / "other.ts");
  fs::create_symlink(a / "shared.ts", b / "other.ts");
  // Creating a symlink does not create its parent folder, and no put_file call has made this one.
  fs::create_directories(agent / "extensions");
  fs::create_symlink(a / "own.ts", user("linked.ts"));
  settings({"npm:a", "npm:b"});
  GlobalExtensionResolution r = resolve();
  // Four candidates give two paths: other.ts resolves to shared.ts and linked.ts to own.ts. Both
  // duplicates are dropped without a warning.
  EXPECT_EQ(r.paths, (std::vector<fs::path>{canonical(a / "shared.ts"), canonical(a / "own.ts")}));
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(GlobalExtensions, UserExtensionsGoInByteOrderOfNames) {
  // The creation order differs from the expected order on purpose. By bytes the names sort as
  // .DS_Store, A.mjs, README.md, tool, z.ts, with capitals before small letters; a sort that
  // ignored case would put README.md before tool as well but is not what fixes the order here.
  for (const char* name : {"z.ts", "README.md", ".DS_Store", "A.mjs"}) put_file(user(name), "");
  put_file(user("tool") / "index.js", "");
  package("a", {"./index.ts"});
  settings({"npm:a"});
  GlobalExtensionResolution r = resolve();
  EXPECT_EQ(r.paths, (std::vector<fs::path>{canonical(package_folder("a") / "index.ts"), canonical(user("A.mjs")),
                                            canonical(user("tool") / "index.js"), canonical(user("z.ts"))}));
  EXPECT_EQ(r.warnings, (Strings{"Global Pi user extension '.DS_Store' is not an extension file and was not loaded.",
                                 "Global Pi user extension 'README.md' is not an extension file and was not loaded."}));
}

TEST_F(GlobalExtensions, OnlyFourSuffixesMakeAnExtensionFile) {
  struct Case {
    const char* name;
    bool admitted;
  };
  // The end of the raw name decides, with case respected. ".ts" alone is admitted, although
  // std::filesystem's extension() would report no extension for it, and "ts" without the dot is
  // refused.
  const Case cases[] = {{".ts", true},   {"x.js", true}, {"x.mjs", true},  {"x.cjs", true},
                        {"x.TS", false}, {"x.d", false}, {"x.tsx", false}, {"ts", false}};
  for (const Case& c : cases) {
    // Clears the previous case's file, which would otherwise still be counted.
    fs::remove_all(agent / "extensions");
    put_file(user(c.name), "");
    GlobalExtensionResolution r = resolve();
    EXPECT_EQ(r.paths.size(), c.admitted ? 1u : 0u) << c.name;
    EXPECT_EQ(r.warnings.size(), c.admitted ? 0u : 1u) << c.name;
  }
}

TEST_F(GlobalExtensions, AFolderGivesItsManifestListOrItsIndexFile) {
  // With both index files present, index.ts wins and index.js is not loaded as well.
  put_file(user("both") / "index.ts", "");
  put_file(user("both") / "index.js", "");
  // An empty list in the manifest is an answer in itself: the folder yields nothing, silently, and
  // its index.ts is not used as a fallback.
  put_file(user("emptylist") / "package.json", R"({"pi": {"extensions": []}})");
  put_file(user("emptylist") / "index.ts", "");
  // In a user folder the non-string 3 is passed over without a warning, whereas a settings package
  // gets one for the same mistake. The absent gone.ts is reported, and main.ts loads regardless.
  put_file(user("listed") / "package.json", R"({"pi": {"extensions": ["./main.ts", 3, "./gone.ts"]}})");
  put_file(user("listed") / "main.ts", "");
  // A manifest that does not parse is treated as if there were none, so the index file is used.
  put_file(user("notjson") / "package.json", "{");
  put_file(user("notjson") / "index.js", "");
  put_file(user("nothing") / "readme.txt", "");
  // The link's target does not exist, so the entry can be neither a file nor a folder; it is
  // reported by its own name.
  fs::create_symlink(temp / "nowhere", user("dangling"));
  GlobalExtensionResolution r = resolve();
  EXPECT_EQ(r.paths, (std::vector<fs::path>{canonical(user("both") / "index.ts"), canonical(user("listed") / "main.ts"),
                                            canonical(user("notjson") / "index.js")}));
  EXPECT_EQ(r.warnings,
            (Strings{"Global Pi user extension 'dangling' has no resolvable extension entry and was not loaded.",
                     "Extension entry '" + (user("listed") / "./gone.ts").string() +
                         "' from user extension 'listed' does not exist and was not loaded.",
                     "Global Pi user extension 'nothing' has no resolvable extension entry and was not loaded."}));
}

TEST_F(GlobalExtensions, ConversationWritersAreRefusedByTheirCanonicalPath) {
  put_file(user("solvan-logger") / "index.ts", "");
  // A harmless name that resolves into a writer's folder.
  put_file(temp / "vendor" / "solvan-logger-core" / "hook.ts", "");
  // The link's own name passes the suffix rule and reveals nothing. The refusal depends on the
  // folder in the resolved path, so a check on the name in the extensions folder would let this
  // one through.
  fs::create_symlink(temp / "vendor" / "solvan-logger-core" / "hook.ts", user("hook.ts"));
  GlobalExtensionResolution r = resolve();
  EXPECT_TRUE(r.paths.empty());
  // The warnings name the entry in the extensions folder, not the resolved target, and come in
  // name order.
  EXPECT_EQ(r.warnings,
            (Strings{"Extension entry from user extension 'hook.ts' was refused: conversation writers stay excluded "
                     "from Desktop invocations.",
                     "Extension entry from user extension 'solvan-logger' was refused: conversation writers stay "
                     "excluded from Desktop invocations."}));
}

TEST_F(GlobalExtensions, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  // The byte 0xFF cannot occur in valid UTF-8, so the name has to be repaired before it can appear
  // in a warning.
  put_file(user("bad\xff.md"), "");
  GlobalExtensionResolution r = resolve();
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One bad byte becomes one such
  // character and the rest of the name is kept.
  EXPECT_EQ(r.warnings,
            Strings{"Global Pi user extension 'bad\xEF\xBF\xBD.md' is not an extension file and was not loaded."});
}

}  // namespace
}  // namespace quillmar
