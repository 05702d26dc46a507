/*
 * Checks how the binding document runtime-home.v2.json is read by load_home_binding and written by
 * persist_home_binding, with a temporary application-data folder for each test. Read tests plant a
 * document or some other entry at the binding path and compare the home or the exact error
 * sentence that comes back; bound_home_id_for_switch is checked beside it and gives no id both
 * when nothing is bound and when the read fails. Write tests first open a marked home, persist it,
 * and then look at the bytes, the mode and the folder's entries. Several cases inject system
 * errors or plant leftovers, so what remains on disk matters as much as the returned status.
 */
#include "solvan_home/home_binding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_home/home_test_fixture.h"
#include "support/fault_injection.h"
#include "support/json.h"
#include "support/kept_reads.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::HomeFixture;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Both values are JSON rather than strings so that a case can pass a number, null or an array. The
// member order matters, because write tests compare this text byte for byte with the saved file.
std::string binding_text(const ordered_json& home_path, const ordered_json& version = "2.0.0") {
  return write_pretty(ordered_json{{"homePath", home_path}, {"schemaVersion", version}});
}

// Carries this process's id, which matches the writer's staging name because the tests call the
// writer in the same process. If the two names drifted apart, a planted entry would survive and
// the checks on the folder's entries would fail.
std::string staging_name() { return "runtime-home.v2.json." + std::to_string(::getpid()) + ".staging"; }

class HomeBindingRead : public HomeFixture {};

// An absent binding is a success holding an empty optional, not an error, so callers have to check
// both ok() and has_value().
TEST_F(HomeBindingRead, NoFileMeansNoHomeBound) {
  Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_FALSE(bound->has_value());
  EXPECT_EQ(bound_home_id_for_switch(app_data()), std::nullopt);
  // Neither does a missing application-data folder.
  Result<std::optional<MarkedHome>> no_folder = load_home_binding(root() / "nowhere");
  ASSERT_TRUE(no_folder.ok()) << no_folder.error();
  EXPECT_FALSE(no_folder->has_value());
}

TEST_F(HomeBindingRead, OpensTheNamedHome) {
  fs::path home = make_home("home", "home-0042");
  write_binding(home);
  Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
  ASSERT_TRUE(bound.ok()) << bound.error();
  ASSERT_TRUE(bound->has_value());
  // Plain path equality holds because the fixture resolves its root to the real path before any
  // home is laid out below it.
  EXPECT_EQ((*bound)->root, home);
  EXPECT_EQ((*bound)->database, home / "memory.db");
  EXPECT_EQ((*bound)->home_id, "home-0042");
  EXPECT_EQ(bound_home_id_for_switch(app_data()), "home-0042");
}

// Each row breaks one rule and expects the sentence for that rule. A missing or renamed homePath
// is a fault of shape, while a homePath that is present with the wrong type names no home. The
// last two rows hold a well-formed document, so their sentences concern the home's path instead.
TEST_F(HomeBindingRead, RefusesABrokenDocument) {
  const fs::path home = make_home("home");
  const std::string valid = binding_text(home.string());
  std::string padded = valid;
  // Trailing spaces are legal JSON, so the size alone, one byte over the 16384 limit, causes this
  // refusal.
  padded.resize(16385, ' ');
  const std::string unsupported = "The 0.3 home binding has an unsupported shape.";
  const std::string no_home = "The 0.3 home binding names no home.";
  struct Case {
    std::string name;
    std::string text;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"an extra member note",
       write_pretty(ordered_json{{"homePath", home.string()}, {"schemaVersion", "2.0.0"}, {"note", "x"}}), unsupported},
      {"schemaVersion 2.0.1", binding_text(home.string(), "2.0.1"), unsupported},
      {"schemaVersion as a number", binding_text(home.string(), 2), unsupported},
      {"schemaVersion null", binding_text(home.string(), nullptr), unsupported},
      {"no schemaVersion", write_pretty(ordered_json{{"homePath", home.string()}}), unsupported},
      {"no homePath", write_pretty(ordered_json{{"schemaVersion", "2.0.0"}}), unsupported},
      {"homePath renamed", write_pretty(ordered_json{{"homepath", home.string()}, {"schemaVersion", "2.0.0"}}),
       unsupported},
      {"an empty object", "{}", unsupported},
      {"homePath 42", binding_text(42), no_home},
      {"homePath null", binding_text(nullptr), no_home},
      {"homePath an array", binding_text(ordered_json::array({home.string()})), no_home},
      {"an array", "[]", "The 0.3 home binding is not an object."},
      {"a string", "\"" + home.string() + "\"", "The 0.3 home binding is not an object."},
      {"not JSON", "{\"homePath\":", "The 0.3 home binding is not JSON."},
      {"empty", "", "The 0.3 home binding is not JSON."},
      {"content after the value", valid + "\n{}", "The 0.3 home binding is not JSON."},
      {"a byte order mark", "\xef\xbb\xbf" + valid, "The 0.3 home binding is not JSON."},
      {"16,385 bytes", padded, "The 0.3 home binding is not a safe regular file."},
      {"a relative homePath", binding_text("home"), "The home path home must be absolute."},
      {"a homePath through ..", binding_text((home / ".." / "home").string()),
       (home / ".." / "home").string() + " passes through a symlink; name the home by its real path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(binding_path(), c.text);
    Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), c.sentence);
    EXPECT_EQ(bound_home_id_for_switch(app_data()), std::nullopt);
    // A refused document stays byte for byte as it was; reading neither repairs nor deletes it.
    EXPECT_EQ(read_file(binding_path()), c.text);
  }
}

// The path must itself be a regular file, so even a link to a valid binding is refused. The FIFO
// also guards against a blocking open: with no writer at the other end, a plain open for reading
// would hang the test instead of failing it.
TEST_F(HomeBindingRead, RefusesAnythingButASmallRegularFile) {
  const fs::path home = make_home("home");
  const fs::path elsewhere = root() / "elsewhere.json";
  write_file(elsewhere, binding_text(home.string()));
  struct Case {
    std::string name;
    // Returns void because the FIFO case uses ASSERT_EQ, which leaves only the lambda when it
    // fails.
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a valid binding", [&] { fs::create_symlink(elsewhere, binding_path()); }},
      {"a dangling symbolic link", [&] { fs::create_symlink(root() / "missing.json", binding_path()); }},
      {"a folder", [&] { fs::create_directory(binding_path()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(binding_path().c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), "The 0.3 home binding is not a safe regular file.");
    EXPECT_EQ(bound_home_id_for_switch(app_data()), std::nullopt);
    std::error_code ec;
    // Clears the path for the next case, since creating a link, folder or FIFO fails on an
    // existing entry. remove_all deletes a link itself and not its target, which the check after
    // the loop relies on.
    fs::remove_all(binding_path(), ec);
  }
  EXPECT_EQ(read_file(elsewhere), binding_text(home.string()));
}

// The accepted side of the size limit: 16384 bytes pass here, and 16385 are refused in
// RefusesABrokenDocument. The padding is whitespace, so the JSON value is unchanged.
TEST_F(HomeBindingRead, ABindingOfExactly16384BytesIsRead) {
  const fs::path home = make_home("home");
  std::string text = binding_text(home.string());
  text.resize(16384, '\n');
  write_file(binding_path(), text);
  Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
  ASSERT_TRUE(bound.ok()) << bound.error();
  ASSERT_TRUE(bound->has_value());
  EXPECT_EQ((*bound)->root, home);
}

// The binding text stays the same through three stages: marker removed, home moved away, then a
// link put at the old path. Each stage must give its own sentence, which shows that the home is
// opened again and not taken on the binding's word.
TEST_F(HomeBindingRead, AHomeThatNoLongerOpensGivesItsSentence) {
  const fs::path home = make_home("home");
  write_binding(home);
  fs::remove(home / ".solvan-desktop" / "home.json");
  Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), home.string() + " is not a marked 0.3 home.");
  EXPECT_EQ(bound_home_id_for_switch(app_data()), std::nullopt);

  fs::rename(home, root() / "moved");
  bound = load_home_binding(app_data());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), home.string() + " is not a marked 0.3 home: it does not exist.");

  // Relinked: the old path now leads to the moved home through a link.
  fs::create_directory_symlink(root() / "moved", home);
  bound = load_home_binding(app_data());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), home.string() + " is not a marked 0.3 home: it is a symlink or not a directory.");
}

TEST_F(HomeBindingRead, SystemFailuresNameTheReason) {
  write_binding(make_home("home"));
  {
    // The inner scope ends the injected fault before the next check, which needs real system
    // calls.
    ScopedFault fault(FaultPoint::Read, EIO);
    Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), "Could not read the 0.3 home binding: Input/output error");
  }
  // A file standing where the folder should be is an error, unlike a missing folder, which counts
  // as no home bound.
  write_file(root() / "plain-file", "x");
  Result<std::optional<MarkedHome>> below_file = load_home_binding(root() / "plain-file");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error(), "Could not inspect the 0.3 home binding: Not a directory");
}

// What a read keeps (its files are older than the settle time) stands only
// until the binding, the marker or a folder on the home's path changes: each
// change is seen at the very next read.
TEST_F(HomeBindingRead, AKeptHomeIsReadAgainOnceAnythingItCameFromChanges) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& app_data, const fs::path& home)> change;
    std::string id_or_error;  // the home id read after the change, or its error; empty: no home bound
  };
  const std::vector<Case> cases = {
      {"the marker rewritten in place, its modification time put back",
       [](const fs::path&, const fs::path& home) {
         // Both ids have nine characters, so the file keeps its size as well as its modification
         // time. A check of those two alone would miss the change and go on returning home-0001.
         ASSERT_TRUE(
             testing::rewrite_keeping_mtime(home / ".solvan-desktop" / "home.json", testing::marker_text("home-0002")));
       },
       "home-0002"},
      {"the binding names another home",
       [this](const fs::path& app_data, const fs::path&) {
         // The new home has its own id, so a result still taken from the old binding would show as
         // home-0001.
         write_file(app_data / "runtime-home.v2.json", binding_text(make_home("other", "home-0003").string()));
       },
       "home-0003"},
      {"the binding removed",
       [](const fs::path& app_data, const fs::path&) { fs::remove(app_data / "runtime-home.v2.json"); }, ""},
      {"the marker folder removed",
       [](const fs::path&, const fs::path& home) { fs::remove_all(home / ".solvan-desktop"); },
       "is not a marked 0.3 home."},
      {"a folder on the home's path replaced by a link to it",
       [](const fs::path&, const fs::path& home) {
         // Moves the parent folder and links its old name to the new place. The home's path still
         // leads to the same marker and the binding is untouched, so only a check of the folders
         // along the path can notice.
         fs::rename(home.parent_path(), home.parent_path().string() + "-moved");
         fs::create_directory_symlink(home.parent_path().string() + "-moved", home.parent_path());
       },
       "passes through a symlink; name the home by its real path."},
  };
  // All layouts are built before the wait, so one sleep ages the files of every case.
  std::vector<std::pair<fs::path, fs::path>> layouts;  // application-data folder, home
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path app_data = root() / ("data-" + std::to_string(i));
    fs::create_directories(app_data);
    // Each home sits in a parent folder of its own, which lets the last case rename that parent
    // without disturbing the others.
    const fs::path home = make_home(fs::path("homes-" + std::to_string(i)) / "home");
    write_file(app_data / "runtime-home.v2.json", binding_text(home.string()));
    layouts.emplace_back(app_data, home);
  }
  // Files younger than the settle time are not kept, so without this wait the later reads could
  // pass without exercising kept results at all. The extra 100 ms is a margin past the limit.
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& [app_data, home] = layouts[i];
    SCOPED_TRACE(c.name);
    // The first read can fill what is kept and the second can be answered from it; both must give
    // the same home.
    for (int read = 0; read < 2; ++read) {
      Result<std::optional<MarkedHome>> bound = load_home_binding(app_data);
      ASSERT_TRUE(bound.ok() && bound->has_value()) << (bound.ok() ? "unbound" : bound.error());
      EXPECT_EQ((*bound)->home_id, "home-0001");
      EXPECT_EQ((*bound)->root, home);
    }
    c.change(app_data, home);
    Result<std::optional<MarkedHome>> bound = load_home_binding(app_data);
    // The expected text selects the check: empty means unbound, a "home-" prefix means an id, and
    // anything else is the end of an error sentence that starts with the home's path. An error
    // text beginning with "home-" would be taken for an id.
    if (c.id_or_error.empty()) {
      ASSERT_TRUE(bound.ok()) << bound.error();
      EXPECT_FALSE(bound->has_value());
    } else if (c.id_or_error.starts_with("home-")) {
      ASSERT_TRUE(bound.ok() && bound->has_value()) << (bound.ok() ? "unbound" : bound.error());
      EXPECT_EQ((*bound)->home_id, c.id_or_error);
    } else {
      ASSERT_FALSE(bound.ok());
      EXPECT_EQ(bound.error(), home.string() + " " + c.id_or_error);
    }
  }
}

class HomeBindingWrite : public HomeFixture {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // open the test is marked as failed but carries on with a default MarkedHome.
  MarkedHome open_home(const fs::path& name, const std::string& id = "home-0001") {
    Result<MarkedHome> home = MarkedHome::open(make_home(name, id));
    EXPECT_TRUE(home.ok()) << home.error();
    return home.ok() ? *home : MarkedHome{};
  }
};

TEST_F(HomeBindingWrite, WritesTheExactDocumentOwnerOnly) {
  const MarkedHome home = open_home("home");
  ASSERT_TRUE(persist_home_binding(app_data(), home).ok());
  // The expected bytes are spelled out here instead of coming from binding_text, so a change in
  // the JSON layout shows up. There is no newline after the closing brace.
  EXPECT_EQ(read_file(binding_path()),
            "{\n  \"homePath\": \"" + home.root.string() + "\",\n  \"schemaVersion\": \"2.0.0\"\n}");
  EXPECT_EQ(mode_of(binding_path()), 0600);
  EXPECT_EQ(entries(app_data()), std::set<std::string>{"runtime-home.v2.json"});
}

// The quote and the backslash must be escaped on writing and restored on reading, while the
// accented letter is valid UTF-8 and must survive the round trip.
TEST_F(HomeBindingWrite, WhatIsWrittenReadsBack) {
  // A name that JSON must escape.
  const MarkedHome home = open_home("quote \" back \\ slash \xc3\xa9", "home-0007");
  ASSERT_TRUE(persist_home_binding(app_data(), home).ok());
  Result<std::optional<MarkedHome>> bound = load_home_binding(app_data());
  ASSERT_TRUE(bound.ok()) << bound.error();
  ASSERT_TRUE(bound->has_value());
  EXPECT_EQ((*bound)->root, home.root);
  EXPECT_EQ((*bound)->home_id, "home-0007");
  EXPECT_EQ(bound_home_id_for_switch(app_data()), "home-0007");
}

TEST_F(HomeBindingWrite, BindingAnotherHomeReplacesTheBinding) {
  ASSERT_TRUE(persist_home_binding(app_data(), open_home("first", "home-0001")).ok());
  const MarkedHome second = open_home("second", "home-0002");
  ASSERT_TRUE(persist_home_binding(app_data(), second).ok());
  // Comparing the whole text shows that nothing of the first binding is left behind.
  EXPECT_EQ(read_file(binding_path()), binding_text(second.root.string()));
  EXPECT_EQ(bound_home_id_for_switch(app_data()), "home-0002");
  EXPECT_EQ(mode_of(binding_path()), 0600);
}

// The faults cover the steps up to and including the rename. Until the rename succeeds the old
// document must stay readable in full, and a failed attempt must also leave no staging file beside
// it.
TEST_F(HomeBindingWrite, AFailedWriteKeepsTheOldBinding) {
  const MarkedHome first = open_home("first", "home-0001");
  const MarkedHome second = open_home("second", "home-0002");
  ASSERT_TRUE(persist_home_binding(app_data(), first).ok());
  const std::string old_text = binding_text(first.root.string());
  struct Case {
    FaultPoint point;
    int error;
    std::string reason;
  };
  // The reasons are the system's texts for the injected error numbers, so each row's number and
  // text have to be changed together.
  const std::vector<Case> cases = {
      {FaultPoint::CreateTemporary, EACCES, "Permission denied"},
      {FaultPoint::Write, ENOSPC, "No space left on device"},
      {FaultPoint::FsyncFile, EIO, "Input/output error"},
      {FaultPoint::Close, EIO, "Input/output error"},
      {FaultPoint::Rename, EXDEV, "Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Lives for one pass of the loop, so the fault of one case is gone before the next is set.
    ScopedFault fault(c.point, c.error);
    Status saved = persist_home_binding(app_data(), second);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Could not save the 0.3 home binding: " + c.reason);
    EXPECT_EQ(read_file(binding_path()), old_text);
    EXPECT_EQ(entries(app_data()), std::set<std::string>{"runtime-home.v2.json"});
  }
}

TEST_F(HomeBindingWrite, TheFolderIsNotFlushed) {
  ScopedFault fault(FaultPoint::FsyncFolder, EIO);
  ASSERT_TRUE(persist_home_binding(app_data(), open_home("home")).ok());
  // Success alone could also mean that a flush failed and was ignored; zero hits show that the
  // folder flush was never attempted.
  EXPECT_EQ(fault.hits(), 0);
}

TEST_F(HomeBindingWrite, AStaleStagingEntryIsReplacedNotFollowed) {
  const MarkedHome home = open_home("home");
  const fs::path outside = root() / "outside.txt";
  write_file(outside, "keep");
  // The link waits at the name the writer will use. Writing through it would put the binding text
  // into outside.txt, so the "keep" check below proves that the link was replaced.
  fs::create_symlink(outside, app_data() / staging_name());
  ASSERT_TRUE(persist_home_binding(app_data(), home).ok());
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(binding_path()), binding_text(home.root.string()));
  EXPECT_EQ(entries(app_data()), std::set<std::string>{"runtime-home.v2.json"});

  // The second round plants an ordinary file, as an interrupted write would leave. It must not
  // block the next save or remain afterwards.
  write_file(app_data() / staging_name(), "left by a crash");
  ASSERT_TRUE(persist_home_binding(app_data(), home).ok());
  EXPECT_EQ(entries(app_data()), std::set<std::string>{"runtime-home.v2.json"});
}

TEST_F(HomeBindingWrite, ARootThatIsNotUtf8IsRefused) {
  // The byte e9 alone is not valid UTF-8, yet it is allowed in a file name, so the home opens
  // normally. The refusal comes only at saving, because the path has to be stored as JSON text,
  // and it must leave neither a binding nor a staging file.
  const MarkedHome home = open_home("caf\xe9");
  ASSERT_EQ(home.home_id, "home-0001");
  Status saved = persist_home_binding(app_data(), home);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not save the 0.3 home binding: the home's path is not valid UTF-8");
  EXPECT_TRUE(entries(app_data()).empty());
}

// Saving does not create the application-data folder; the caller has to make sure that it exists.
TEST_F(HomeBindingWrite, AMissingFolderIsReported) {
  Status saved = persist_home_binding(root() / "missing", open_home("home"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not save the 0.3 home binding: No such file or directory");
}

}  // namespace
}  // namespace quillmar
