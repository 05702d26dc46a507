/*
 * Checks the rules and the storage of the what's-new document, a JSON text holding up to two
 * release readings and an acknowledged version. The first tests build documents in memory, break
 * one thing at a time and pass the text to validate_payload. The later ones run the load and save
 * commands through the dispatcher against a temporary data folder, then look at the files
 * directly, so a wrong answer and a wrong file both show. Both halves start from the same valid
 * reading, which therefore has to pass every rule itself. Two codes recur: one for content that
 * breaks a rule, one for storage that cannot be used.
 */
#include "whats_new_state/whats_new_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "common/text.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/dispatcher.h"
#include "support/fault_injection.h"
#include "support/hash.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::repeat;
using testing::TempFolder;
using testing::write_file;

// A reading that passes every rule, for `version`.
ordered_json reading(const std::string& version = "1.2.0") {
  // The body is built once and used for both the member and its hash, because a reading whose
  // bodySha256 does not match its body is refused. The version likewise reaches the end of
  // releaseNotesUrl, which must name the same version.
  const std::string body = "## Quillmar " + version + "\n\nFaster start.\n";
  return {
      {"schemaVersion", "1.0.0"},
      {"product", "Solvan Desktop"},
      {"version", version},
      {"title", "Quillmar " + version},
      {"digest", "Faster start."},
      {"body", body},
      {"bodySha256", sha256_hex(body)},
      {"releaseNotesUrl", "https://example.com/notes/releases/v" + version + ".md"},
      {"highlights", {"Faster start", "Fewer clicks"}},
  };
}

// Uses every optional member at once. The pending version carries a pre-release and a build part,
// so its plus sign also has to pass in the URL.
ordered_json full_document() {
  return {{"schemaVersion", "1.0.0"},
          {"installed", reading("1.2.0")},
          {"pending", reading("1.3.0-beta.1+build.7")},
          {"acknowledgedVersion", "1.1.0"}};
}

// A valid document padded with trailing spaces to exactly `size` bytes.
std::string valid_of_size(size_t size) {
  // JSON allows white space after the value, so padding changes the byte count and nothing else.
  // The size must be at least the length of the compact text, since resize would otherwise cut the
  // document short.
  std::string text = write_compact(full_document());
  text.resize(size, ' ');
  return text;
}

bool valid(const std::string& text) { return validate_payload(text).ok(); }

TEST(WhatsNewValidation, RefusesEveryBrokenRuleWithOneCode) {
  // An empty object is well-formed JSON but lacks schemaVersion, so the refusal comes from a rule
  // and not from the parser. The commands pass on the same code, which the tests below compare as
  // text.
  Status refused = validate_payload("{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "whats_new_state_invalid");
}

TEST(WhatsNewValidation, TopLevelRules) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // Each change works on a fresh full document, so one row cannot affect the next. Rows that a
  // JSON object cannot express, such as a repeated member or cut-off text, are written as raw
  // strings instead.
  auto doc = [](std::function<void(ordered_json&)> change) {
    ordered_json d = full_document();
    change(d);
    return write_compact(d);
  };
  // An absent optional member is accepted while a null one is refused, so the two are not
  // interchangeable. The acknowledged version is held only to a length of 1 to 100 bytes: "x" and
  // two spaces pass although neither is a version number. The size limit is inclusive, with 120000
  // bytes accepted and 120001 refused.
  const std::vector<Case> cases = {
      {"full document", write_compact(full_document()), true},
      {"only schemaVersion", R"({"schemaVersion":"1.0.0"})", true},
      {"unknown member kept", R"({"schemaVersion":"1.0.0","futureFlag":{"on":true}})", true},
      {"no schemaVersion", "{}", false},
      {"schemaVersion 1.0.1", R"({"schemaVersion":"1.0.1"})", false},
      {"schemaVersion a number", R"({"schemaVersion":1})", false},
      {"schemaVersion with a space", R"({"schemaVersion":"1.0.0 "})", false},
      {"not JSON", "{", false},
      {"empty", "", false},
      {"an array", "[]", false},
      {"a string", R"("1.0.0")", false},
      {"duplicate member", R"({"schemaVersion":"1.0.0","schemaVersion":"1.0.0"})", false},
      {"installed null", doc([](ordered_json& d) { d["installed"] = nullptr; }), false},
      {"pending null", doc([](ordered_json& d) { d["pending"] = nullptr; }), false},
      {"installed an array", doc([](ordered_json& d) { d["installed"] = ordered_json::array(); }), false},
      {"pending broken", doc([](ordered_json& d) { d["pending"]["product"] = "x"; }), false},
      {"acknowledgedVersion empty", doc([](ordered_json& d) { d["acknowledgedVersion"] = ""; }), false},
      {"acknowledgedVersion 1 byte", doc([](ordered_json& d) { d["acknowledgedVersion"] = "x"; }), true},
      {"acknowledgedVersion 100 bytes", doc([](ordered_json& d) { d["acknowledgedVersion"] = std::string(100, 'a'); }),
       true},
      {"acknowledgedVersion 101 bytes", doc([](ordered_json& d) { d["acknowledgedVersion"] = std::string(101, 'a'); }),
       false},
      {"acknowledgedVersion only spaces", doc([](ordered_json& d) { d["acknowledgedVersion"] = "  "; }), true},
      {"acknowledgedVersion null", doc([](ordered_json& d) { d["acknowledgedVersion"] = nullptr; }), false},
      {"acknowledgedVersion a number", doc([](ordered_json& d) { d["acknowledgedVersion"] = 1; }), false},
      {"exactly 120000 bytes", valid_of_size(120000), true},
      {"120001 bytes", valid_of_size(120001), false},
  };
  // EXPECT lets the loop go on after a failure, and the name tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(valid(c.text), c.accepted) << c.name;
}

TEST(WhatsNewValidation, ReleaseReadingRules) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
    bool accepted;
  };
  // The returned function outlives this call, so it holds copies of the key pointer and the value.
  // The keys passed in are string literals, whose storage lasts for the whole program.
  auto set = [](const char* key, ordered_json value) { return [key, value](ordered_json& r) { r[key] = value; }; };
  // A body and its digest together.
  auto body = [](const std::string& text) {
    // Replacing the body alone would break the hash rule too, and a row about length or white
    // space would then be refused for the wrong reason.
    return [text](ordered_json& r) {
      r["body"] = text;
      r["bodySha256"] = sha256_hex(text);
    };
  };
  // A version and the URL that goes with it.
  auto version = [](const std::string& text) {
    // The URL follows the version, so a refused row points at the version rule and not at a
    // mismatch between the two. The path here starts at /releases, while reading() has a folder
    // before it; both forms are accepted.
    return [text](ordered_json& r) {
      r["version"] = text;
      r["releaseNotesUrl"] = "https://example.com/releases/v" + text + ".md";
    };
  };
  // The version stays 1.2.0 in these rows, so the URL must name exactly that one.
  auto url = [&](const std::string& text) { return set("releaseNotesUrl", text); };
  std::string upper_digest = reading()["bodySha256"];
  // Only the letters a to f change, which leaves the same hash value in a spelling the rule
  // refuses. The cast matters because toupper is undefined for a negative char.
  for (char& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Length limits count bytes, not characters: 80 two-byte letters make 160 and pass as a title,
  // 81 make 162 and fail. In the version rows "1.2.0-" is 6 bytes, so 94 more reach the limit of
  // 100. In the URL rows the fixed parts take 20 + 19 = 39 bytes, so 2048 - 39 filler bytes give
  // exactly 2048. The URL is judged after its dot segments are resolved:
  // "/x/../releases/./v1.2.0.md" passes, but a trailing "/.." removes the file name and fails.
  std::vector<Case> cases = {
      {"as built", [](ordered_json&) {}, true},
      {"unknown member kept", set("extra", {1, 2}), true},
      {"schemaVersion 1.0.1", set("schemaVersion", "1.0.1"), false},
      {"product differs in case", set("product", "Solvan desktop"), false},
      {"version 1.2 (two parts)", version("1.2"), false},
      {"version with a v", version("v1.2.0"), false},
      {"version with surrounding space", version(" 1.2.0"), false},
      {"version with pre-release and build", version("2.0.0-rc.1+sha.5114f85"), true},
      {"version of 100 bytes", version("1.2.0-" + std::string(94, 'a')), true},
      {"version of 101 bytes", version("1.2.0-" + std::string(95, 'a')), false},
      {"title kept with surrounding space", set("title", "  Quillmar  "), true},
      {"title of 160 bytes", set("title", std::string(160, 't')), true},
      {"title of 161 bytes", set("title", std::string(161, 't')), false},
      {"title of 80 two-byte characters", set("title", repeat("é", 80)), true},
      {"title of 81 two-byte characters", set("title", repeat("é", 81)), false},
      {"title only white space", set("title", " \t\r\n"), false},
      {"title only ideographic and no-break spaces", set("title", "\u3000\u00a0\u2028"), false},
      {"title empty", set("title", ""), false},
      {"title a number", set("title", 5), false},
      {"title null", set("title", nullptr), false},
      {"digest of 1000 bytes", set("digest", std::string(1000, 'd')), true},
      {"digest of 1001 bytes", set("digest", std::string(1001, 'd')), false},
      {"body of 50000 bytes", body(std::string(50000, 'b')), true},
      {"body of 50001 bytes", body(std::string(50001, 'b')), false},
      {"body only spaces", body("   "), false},
      {"bodySha256 in upper case", set("bodySha256", upper_digest), false},
      {"bodySha256 of another body", set("bodySha256", sha256_hex("other")), false},
      {"releaseNotesUrl with http", url("http://example.com/releases/v1.2.0.md"), false},
      {"releaseNotesUrl without the v", url("https://example.com/releases/1.2.0.md"), false},
      {"releaseNotesUrl for another version", url("https://example.com/releases/v1.2.1.md"), false},
      {"releaseNotesUrl with a query", url("https://example.com/releases/v1.2.0.md?ref=app"), true},
      {"releaseNotesUrl with a fragment", url("https://example.com/releases/v1.2.0.md#top"), true},
      {"releaseNotesUrl with an upper-case scheme", url("HTTPS://example.com/releases/v1.2.0.md"), true},
      {"releaseNotesUrl ending in a folder", url("https://example.com/releases/v1.2.0.md/"), false},
      {"releaseNotesUrl with dot segments", url("https://example.com/x/../releases/./v1.2.0.md"), true},
      {"releaseNotesUrl resolved away", url("https://example.com/releases/v1.2.0.md/.."), false},
      {"releaseNotesUrl with backslashes", url("https://example.com\\releases\\v1.2.0.md"), true},
      {"releaseNotesUrl relative", url("/releases/v1.2.0.md"), false},
      {"releaseNotesUrl without a host", url("https:///releases/v1.2.0.md"), false},
      {"releaseNotesUrl with an empty host after userinfo", url("https://user@/releases/v1.2.0.md"), false},
      {"releaseNotesUrl with a bad port", url("https://example.com:99999/releases/v1.2.0.md"), false},
      {"releaseNotesUrl with surrounding space", url(" https://example.com/releases/v1.2.0.md "), true},
      {"releaseNotesUrl with percent-encoded dots", url("https://example.com/releases/v1%2E2%2E0.md"), false},
      {"releaseNotesUrl with a %2e segment", url("https://example.com/releases/%2e/v1.2.0.md"), true},
      {"releaseNotesUrl of 2048 bytes",
       url("https://example.com/" + std::string(2048 - 39, 'p') + "/releases/v1.2.0.md"), true},
      {"releaseNotesUrl of 2049 bytes",
       url("https://example.com/" + std::string(2049 - 39, 'p') + "/releases/v1.2.0.md"), false},
      {"highlights empty", set("highlights", ordered_json::array()), false},
      {"highlights of 8", set("highlights", std::vector<std::string>(8, "h")), true},
      {"highlights of 9", set("highlights", std::vector<std::string>(9, "h")), false},
      {"highlight of spaces", set("highlights", {"ok", "   "}), false},
      {"highlight of 400 bytes", set("highlights", {std::string(400, 'h')}), true},
      {"highlight of 401 bytes", set("highlights", {std::string(401, 'h')}), false},
      {"highlight a number", set("highlights", {"ok", 1}), false},
      {"highlights a string", set("highlights", "h"), false},
  };
  // Every member of a reading is required, so leaving out any one of these nine must refuse the
  // document.
  for (const char* key : {"schemaVersion", "product", "version", "title", "digest", "body", "bodySha256",
                          "releaseNotesUrl", "highlights"}) {
    cases.push_back({std::string("without ") + key, [key](ordered_json& r) { r.erase(key); }, false});
  }
  for (const Case& c : cases) {
    for (const char* slot : {"installed", "pending"}) {
      // The document holds only schemaVersion and the one reading, so the verdict depends on that
      // reading. Running each row in both slots shows that installed and pending follow the same
      // rules.
      ordered_json d = {{"schemaVersion", "1.0.0"}, {slot, reading()}};
      c.change(d[slot]);
      EXPECT_EQ(valid(write_compact(d)), c.accepted) << c.name << " in " << slot;
    }
  }
}

// The two commands against an application-data folder inside a temporary
// folder.
class WhatsNewCommandTest : public ::testing::Test {
 public:
  // Goes through the command table by name, as save() does, so the registration and the argument
  // handling are exercised together with the storage.
  Result<nlohmann::ordered_json> load() {
    return run_command(app, *find_command("load_whats_new_state"), nlohmann::json::object());
  }
  // The document travels as one JSON string inside the arguments, not as a nested object, which is
  // what lets its exact bytes survive.
  Result<nlohmann::ordered_json> save(const std::string& payload) {
    return run_command(app, *find_command("save_whats_new_state"), {{"payload", payload}});
  }
  // Turns success into the text "ok", so a table can hold the expected outcome of either kind in
  // one string.
  static std::string error_of(const Result<nlohmann::ordered_json>& r) { return r.ok() ? "ok" : r.error(); }

  fs::path app_data() const { return temp / "data" / application_context().identifier; }
  fs::path file() const { return app_data() / "whats-new-state.v1.json"; }
  // Must be the name a save really uses for its temporary file. With a wrong name the checks that
  // nothing is left behind would pass without looking at anything.
  fs::path staging() const { return app_data() / "whats-new-state.v1.json.tmp"; }

  // Declaration order matters here: data_home is built from temp and app from desktop, and members
  // are destroyed in reverse, so the folder outlives what was built from it.
  TempFolder temp;
  testing::ScopedDataHome data_home{temp / "data"};
  testing::FakeDesktop desktop;
  App app{desktop};
};

TEST_F(WhatsNewCommandTest, LoadWithoutADocumentIsNull) {
  Result<nlohmann::ordered_json> loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // A missing document is a success with a null value, which lets a caller tell a first start from
  // a storage error.
  EXPECT_TRUE(loaded->is_null());
  EXPECT_FALSE(fs::exists(app_data())) << "a load creates nothing";
}

TEST_F(WhatsNewCommandTest, LoadReturnsTheSavedBytesExactly) {
  // The text is chosen so that parsing and writing it again would change it: 1.50 and 2e3, uneven
  // spacing, an indent of three, and the same letter once as raw UTF-8 and once as an escape.
  const std::string payload =
      "{ \"futureFlag\" : [1.50, 2e3],\n\t\"schemaVersion\":\"1.0.0\", \"installed\": " + reading().dump(3) +
      ", \"note\": \"caf\u00e9 \\u00e9\" }\n";
  Result<nlohmann::ordered_json> saved = save(payload);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(read_file(file()), payload);
  // The temporary file must be gone once the document is in place.
  EXPECT_FALSE(fs::exists(staging()));

  Result<nlohmann::ordered_json> loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->is_string());
  EXPECT_EQ(loaded->get<std::string>(), payload);

  // A second save replaces the whole document.
  ASSERT_TRUE(save(R"({"schemaVersion":"1.0.0"})").ok());
  // This text is much shorter than the first, so bytes left over from the earlier document would
  // show here.
  EXPECT_EQ(load()->get<std::string>(), R"({"schemaVersion":"1.0.0"})");
}

TEST_F(WhatsNewCommandTest, RefusedSaveWritesNothing) {
  // Gives the refused saves something to damage; without a stored document an unwanted write would
  // be harder to tell from a lost one.
  ASSERT_TRUE(save(R"({"schemaVersion":"1.0.0"})").ok());
  for (const std::string& payload :
       {valid_of_size(120001), std::string(R"({"schemaVersion":"1.0.0","installed":null})"), std::string("not json")}) {
    EXPECT_EQ(error_of(save(payload)), "whats_new_state_invalid");
    EXPECT_EQ(read_file(file()), R"({"schemaVersion":"1.0.0"})");
    EXPECT_FALSE(fs::exists(staging()));
  }
  // The counterpart of the loop: the command does accept a document of exactly the limit, so the
  // refusals above are not the result of every save failing.
  EXPECT_TRUE(save(valid_of_size(120000)).ok());
}

TEST_F(WhatsNewCommandTest, StoredDocumentIsValidatedAndLeftAsItIs) {
  fs::create_directories(app_data());
  struct Case {
    const char* name;
    std::string stored;
    std::string expected;
  };
  // These texts go to the disk without a save, so only the load can catch them. In the last row
  // the byte c3 announces a two-byte UTF-8 character, but a quote follows. That counts as
  // unavailable and not as invalid, because the bytes cannot be returned as text at all.
  const std::vector<Case> cases = {
      {"120000 bytes", valid_of_size(120000), "ok"},
      {"120001 bytes", valid_of_size(120001), "whats_new_state_invalid"},
      {"a broken rule", R"({"schemaVersion":"1.0.0","acknowledgedVersion":""})", "whats_new_state_invalid"},
      {"not JSON", "{", "whats_new_state_invalid"},
      {"not UTF-8", "{\"schemaVersion\":\"1.0.0\",\"x\":\"\xc3\"}", "whats_new_state_unavailable"},
  };
  for (const Case& c : cases) {
    write_file(file(), c.stored);
    EXPECT_EQ(error_of(load()), c.expected) << c.name;
    // A load does not repair, cut or delete a document it refuses.
    EXPECT_EQ(read_file(file()), c.stored) << c.name;
  }
}

TEST_F(WhatsNewCommandTest, UntrustedEntriesAreUnavailable) {
  struct Case {
    const char* name;
    // Receives the fixture by reference because the rows are lambdas without captures. This also
    // needs the fixture's members to be public: protected ones could not be reached through a
    // base-class reference.
    std::function<void(WhatsNewCommandTest&)> arrange;
    std::string load_error;
    std::string save_error;
  };
  // Load and save differ when the folder itself is wrong. A load then succeeds, while a save must
  // fail because it would have to write there. When the document itself is a link or a folder,
  // both fail.
  const std::vector<Case> cases = {
      {"document is a symbolic link",
       [](WhatsNewCommandTest& t) {
         fs::create_directories(t.app_data());
         write_file(t.temp / "elsewhere", R"({"schemaVersion":"1.0.0"})");
         fs::create_symlink(t.temp / "elsewhere", t.file());
       },
       "whats_new_state_unavailable", "whats_new_state_unavailable"},
      {"document is a folder", [](WhatsNewCommandTest& t) { fs::create_directories(t.file()); },
       "whats_new_state_unavailable", "whats_new_state_unavailable"},
      {"application-data folder is a symbolic link",
       [](WhatsNewCommandTest& t) {
         fs::create_directories(t.temp / "real");
         fs::create_directories(t.temp / "data");
         fs::create_symlink(t.temp / "real", t.app_data());
       },
       "ok", "whats_new_state_unavailable"},
      {"application-data folder is a file",
       [](WhatsNewCommandTest& t) {
         fs::create_directories(t.temp / "data");
         write_file(t.app_data(), "x");
       },
       "ok", "whats_new_state_unavailable"},
  };
  for (const Case& c : cases) {
    // Each row starts from nothing. remove_all deletes a symbolic link and not its target, so the
    // two possible targets have to be removed separately.
    fs::remove_all(temp / "data");
    fs::remove_all(temp / "real");
    fs::remove_all(temp / "elsewhere");
    c.arrange(*this);
    EXPECT_EQ(error_of(load()), c.load_error) << c.name;
    // The saved text differs from the one in the link's target, so a write through the link would
    // be visible in the next check.
    EXPECT_EQ(error_of(save(R"({"schemaVersion":"1.0.0","acknowledgedVersion":"2.0.0"})")), c.save_error) << c.name;
    // Only the first row creates this file; the other rows skip the check.
    if (fs::exists(temp / "elsewhere")) {
      EXPECT_EQ(read_file(temp / "elsewhere"), R"({"schemaVersion":"1.0.0"})") << c.name;
    }
    // Catches a save that passed through the linked folder. In the other rows the folder does not
    // exist, so the check holds trivially.
    EXPECT_FALSE(fs::exists(temp / "real" / "whats-new-state.v1.json")) << c.name;
  }
}

TEST_F(WhatsNewCommandTest, StaleStagingEntryIsReplacedNeverFollowed) {
  fs::create_directories(app_data());
  write_file(temp / "victim", "keep");
  // A save that opened the temporary name and followed the link would overwrite the target's text.
  fs::create_symlink(temp / "victim", staging());
  ASSERT_TRUE(save(R"({"schemaVersion":"1.0.0"})").ok());
  EXPECT_EQ(read_file(temp / "victim"), "keep");

  // An ordinary leftover file must neither block the save nor leave any of its bytes in the new
  // document.
  write_file(staging(), "left by a crash");
  ASSERT_TRUE(save(R"({"schemaVersion":"1.0.0","acknowledgedVersion":"1.0.0"})").ok());
  EXPECT_EQ(read_file(file()), R"({"schemaVersion":"1.0.0","acknowledgedVersion":"1.0.0"})");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(WhatsNewCommandTest, FailedWriteOrPublishKeepsThePreviousDocument) {
  ASSERT_TRUE(save(R"({"schemaVersion":"1.0.0"})").ok());
  // These are three steps of a save at which it can fail. The old document has to survive each
  // one, which works only if the new text is complete elsewhere before it takes the final name.
  for (FaultPoint point : {FaultPoint::CreateTemporary, FaultPoint::Write, FaultPoint::Rename}) {
    // Lives for one pass of the loop, so each pass meets only its own failure.
    ScopedFault fault(point, EIO);
    EXPECT_EQ(error_of(save(R"({"schemaVersion":"1.0.0","acknowledgedVersion":"1.0.0"})")),
              "whats_new_state_unavailable");
    EXPECT_EQ(read_file(file()), R"({"schemaVersion":"1.0.0"})");
  }
  // The stored document is still the valid one from the first save, so the error can only come
  // from the failed read.
  ScopedFault fault(FaultPoint::Read, EIO);
  EXPECT_EQ(error_of(load()), "whats_new_state_unavailable");
}

TEST_F(WhatsNewCommandTest, SaveCreatesTheFolderAndFileWithTheUmaskApplied) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the function early on a failure and let the changed mask reach later tests.
  mode_t old = umask(027);
  Result<nlohmann::ordered_json> saved = save(R"({"schemaVersion":"1.0.0"})");
  umask(old);
  ASSERT_TRUE(saved.ok()) << saved.error();
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask 0777 drops the file-type bits. A file requested with 0666 under umask 027 ends as
  // 0640: the group loses write and others lose everything. A file created as 0600 would fail
  // here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace quillmar
