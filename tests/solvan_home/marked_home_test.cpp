/*
 * Checks marked homes at two levels. parse_marker is given JSON values in memory, which pins down
 * the accepted members and id format without touching the disk. MarkedHome::open is given paths to
 * real folders, which adds the rules on how the path is spelled, on links, and on the type and
 * size of the marker file. Refusals are compared as whole sentences, so a change of wording in the
 * code under test has to be made here too.
 */
#include "solvan_home/marked_home.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_home/home_test_fixture.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::HomeFixture;
using testing::marker_text;
using testing::write_file;

// Builds the JSON value for parse_marker, whereas marker_text gives the text of a marker file. The
// defaults form a valid marker, so a case that alters one member is refused for that member alone.
ordered_json marker(const std::string& home_id = "home-0001", const std::string& created_at = "2026-01-02") {
  return {{"line", "0.3"}, {"homeId", home_id}, {"createdAt", created_at}};
}

// These rows mark the accepted edges: ids of 8 and of 64 characters, a hyphen inside or at the
// end, and members in any order. createdAt is not read as a date, so any non-empty string passes.
TEST(HomeMarkerParse, AcceptsTheDocumentedForms) {
  struct Case {
    std::string name;
    ordered_json value;
    std::string home_id, created_at;
  };
  const std::vector<Case> cases = {
      {"nine mixed characters, one hyphen inside; one-letter createdAt", marker("aB3-dE5fG", "x"), "aB3-dE5fG", "x"},
      {"members in another order", {{"createdAt", "c"}, {"homeId", "12345678"}, {"line", "0.3"}}, "12345678", "c"},
      {"eight characters, the shortest", marker("abcdefgh"), "abcdefgh", "2026-01-02"},
      {"64 characters, the longest", marker(std::string(64, 'z')), std::string(64, 'z'), "2026-01-02"},
      {"trailing hyphen", marker("abcdefg-"), "abcdefg-", "2026-01-02"},
      {"createdAt of any content", marker("abcdefgh", "not a date \xc3\xa9"), "abcdefgh", "not a date \xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HomeMarker> parsed = parse_marker(c.value);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->home_id, c.home_id);
    EXPECT_EQ(parsed->created_at, c.created_at);
  }
}

TEST(HomeMarkerParse, RefusesEveryOtherForm) {
  // Starts from a fresh valid marker on each call, so changes do not pile up from one row to the
  // next.
  auto changed = [](const std::function<void(ordered_json&)>& change) {
    ordered_json value = marker();
    change(value);
    return value;
  };
  struct Case {
    std::string name;
    ordered_json value;
  };
  // Lengths 7 and 65 sit just outside the accepted range of 8 to 64. "-abcdefg" has a valid length
  // and valid characters, so only its leading hyphen is at fault. The number 12345678 is refused
  // although the same digits are accepted as a string, so the type is checked and not just the
  // content.
  const std::vector<Case> cases = {
      {"line 0.2", changed([](ordered_json& v) { v["line"] = "0.2"; })},
      {"line as a number", changed([](ordered_json& v) { v["line"] = 0.3; })},
      {"a fourth member", changed([](ordered_json& v) { v["note"] = "x"; })},
      {"no line", changed([](ordered_json& v) { v.erase("line"); })},
      {"no homeId", changed([](ordered_json& v) { v.erase("homeId"); })},
      {"no createdAt", changed([](ordered_json& v) { v.erase("createdAt"); })},
      {"homeId of three letters", marker("abc")},
      {"homeId of seven characters", marker("abcdefg")},
      {"homeId of 65 characters", marker(std::string(65, 'z'))},
      {"eight characters beginning with a hyphen", marker("-abcdefg")},
      {"homeId with an underscore", marker("abc_defgh")},
      {"homeId with a dot", marker("abc.defgh")},
      {"homeId with a slash", marker("abcd/efgh")},
      {"homeId with a non-ASCII letter", marker("abcdefg\xc3\xa9")},
      {"homeId as a number", changed([](ordered_json& v) { v["homeId"] = 12345678; })},
      {"empty createdAt", marker("abcdefgh", "")},
      {"createdAt null", changed([](ordered_json& v) { v["createdAt"] = nullptr; })},
      {"createdAt as a number", changed([](ordered_json& v) { v["createdAt"] = 1; })},
      {"an array", ordered_json::array({"0.3", "abcdefgh", "x"})},
      {"a string", ordered_json("0.3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_marker(c.value).has_value());
  }
}

class MarkedHomeOpen : public HomeFixture {};

TEST_F(MarkedHomeOpen, OpensAHomeNamedByItsRealPath) {
  fs::path home = make_home("home", "aB3-dE5fG", marker_text("aB3-dE5fG", "x"));
  Result<MarkedHome> opened = MarkedHome::open(home);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->root, home);
  EXPECT_EQ(opened->database, home / "memory.db");
  EXPECT_EQ(opened->home_id, "aB3-dE5fG");
  EXPECT_EQ(opened->created_at, "x");
  // The database path is only worked out from the root; opening a home does not create the file.
  EXPECT_FALSE(fs::exists(home / "memory.db"));
}

// Repeated slashes, a trailing slash and "." components are tidied away, because they cannot lead
// to a different folder. A ".." component is treated differently and refused, as
// RefusesWithOneSentence shows.
TEST_F(MarkedHomeOpen, SpellingsOfTheSamePathOpenTheSameHome) {
  fs::path home = make_home("home");
  const std::string text = home.string();
  const std::string parent = home.parent_path().string();
  for (const std::string& spelling : {text + "/", text + "//", parent + "//home", parent + "/./home", text + "/."}) {
    SCOPED_TRACE(spelling);
    Result<MarkedHome> opened = MarkedHome::open(spelling);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // A path with a trailing slash does not compare equal to one without it, so this also shows
    // that root holds the tidied form and not the spelling passed in.
    EXPECT_EQ(opened->root, home);
    EXPECT_EQ(opened->home_id, "home-0001");
  }
  Result<MarkedHome> trailing = MarkedHome::open(text + "/");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->database, home / "memory.db");
}

// A link as the last component gets the "symlink or not a directory" sentence, while a link or
// ".." earlier in the path gets the "real path" one. Anything wrong with the marker, from a
// missing folder to a bad id, gives the same general sentence, so callers cannot tell those causes
// apart.
TEST_F(MarkedHomeOpen, RefusesWithOneSentence) {
  auto not_marked = [](const fs::path& p) { return p.string() + " is not a marked 0.3 home."; };
  auto linked = [](const fs::path& p) {
    return p.string() + " passes through a symlink; name the home by its real path.";
  };
  auto not_folder = [](const fs::path& p) {
    return p.string() + " is not a marked 0.3 home: it is a symlink or not a directory.";
  };
  // Each case lays out its own folder `base`, which holds a valid home
  // "home" and another one "elsewhere", and gives the path to open.
  struct Layout {
    fs::path base, home, marker_folder, marker;
    fs::path elsewhere;
  };
  // Replaces the valid marker with the given text and returns the home itself, for cases where
  // only the marker's content is at fault.
  auto remark = [](const Layout& l, const std::string& text) {
    write_file(l.marker, text);
    return l.home;
  };
  struct Case {
    std::string name;
    std::function<fs::path(const Layout&)> arrange;
    std::function<std::string(const fs::path&)> sentence;
  };
  const std::vector<Case> cases = {
      {"a relative path", [](const Layout&) { return fs::path("x"); },
       [](const fs::path&) { return std::string("The home path x must be absolute."); }},
      {"a relative path with folders", [](const Layout&) { return fs::path("user/home"); },
       [](const fs::path&) { return std::string("The home path user/home must be absolute."); }},
      {"a missing folder", [](const Layout& l) { return l.base / "missing"; },
       [](const fs::path& p) { return p.string() + " is not a marked 0.3 home: it does not exist."; }},
      {"a path below a file",
       [](const Layout& l) {
         // A path that runs through a regular file cannot exist, so it is reported like a missing
         // folder and not as a system error.
         write_file(l.base / "file", "x");
         return l.base / "file" / "home";
       },
       [](const fs::path& p) { return p.string() + " is not a marked 0.3 home: it does not exist."; }},
      {"a regular file",
       [](const Layout& l) {
         write_file(l.base / "file", "x");
         return l.base / "file";
       },
       not_folder},
      {"a symbolic link to the home",
       [](const Layout& l) {
         fs::create_directory_symlink(l.home, l.base / "link");
         return l.base / "link";
       },
       not_folder},
      {"a path through a linked parent folder",
       [](const Layout& l) {
         // The link points back to the case's own folder, so the path reaches the valid home. It
         // is refused for the route alone.
         fs::create_directory_symlink(l.base, l.base / "parent-link");
         return l.base / "parent-link" / "home";
       },
       linked},
      {"a path with a .. component",
       [](const Layout& l) {
         // The folder x must exist, because the system can resolve "x/.." only through a real
         // folder. The path then leads to the valid home and is still refused.
         fs::create_directory(l.base / "x");
         return l.base / "x" / ".." / "home";
       },
       linked},
      {"a .. component that returns to the same folder",
       [](const Layout& l) { return l.home / ".solvan-desktop" / ".."; }, linked},
      {"no marker",
       [](const Layout& l) {
         fs::remove(l.marker);
         return l.home;
       },
       not_marked},
      {"no marker folder",
       [](const Layout& l) {
         fs::remove_all(l.marker_folder);
         return l.home;
       },
       not_marked},
      {"the marker folder is a file",
       [](const Layout& l) {
         fs::remove_all(l.marker_folder);
         write_file(l.marker_folder, "x");
         return l.home;
       },
       not_marked},
      {"the marker folder is a link to a valid marker's folder",
       [](const Layout& l) {
         // The old folder has to go first, since a link cannot be created over an existing entry.
         // The target holds a valid marker, so the link itself is the reason for the refusal.
         fs::remove_all(l.marker_folder);
         fs::create_directory_symlink(l.elsewhere / ".solvan-desktop", l.marker_folder);
         return l.home;
       },
       not_marked},
      {"the marker is a link to a valid marker",
       [](const Layout& l) {
         // Here the marker folder is real and only the file is a link to a valid marker, so the
         // folder and the file each need their own check.
         fs::remove(l.marker);
         fs::create_symlink(l.elsewhere / ".solvan-desktop" / "home.json", l.marker);
         return l.home;
       },
       not_marked},
      {"the marker is a folder",
       [](const Layout& l) {
         fs::remove(l.marker);
         fs::create_directory(l.marker);
         return l.home;
       },
       not_marked},
      {"the marker is a FIFO",
       [](const Layout& l) {
         // With no writer at the other end, a plain open for reading would wait forever, so this
         // case would show a blocking open as a hang.
         fs::remove(l.marker);
         ::mkfifo(l.marker.c_str(), 0600);
         return l.home;
       },
       not_marked},
      {"a marker of 4097 bytes",
       [&](const Layout& l) {
         // Spaces after the value keep the JSON valid, so the refusal comes from the size alone,
         // one byte over the limit of 4096.
         std::string text = marker_text("home-0001");
         text.resize(4097, ' ');
         return remark(l, text);
       },
       not_marked},
      {"a marker that is not JSON", [&](const Layout& l) { return remark(l, "{\"line\": \"0.3\","); }, not_marked},
      {"an empty marker", [&](const Layout& l) { return remark(l, ""); }, not_marked},
      {"content after the marker's value", [&](const Layout& l) { return remark(l, marker_text("home-0001") + " {}"); },
       not_marked},
      {"a duplicate member",
       [&](const Layout& l) {
         // Written by hand because a JSON object built in memory would not hold homeId twice. Both
         // ids are valid, so a parser that silently kept one of them would open the home.
         return remark(l, R"({"line":"0.3","homeId":"home-0001","homeId":"home-0002","createdAt":"x"})");
       },
       not_marked},
      {"homeId abc", [&](const Layout& l) { return remark(l, marker_text("abc")); }, not_marked},
      {"homeId with an underscore", [&](const Layout& l) { return remark(l, marker_text("home_0001")); }, not_marked},
      {"line 0.2", [&](const Layout& l) { return remark(l, marker_text("home-0001", "x", "0.2")); }, not_marked},
  };
  // Numbers the folders so that each case gets a fresh one; the arrange steps delete and relink
  // things that a later case would otherwise find broken.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    l.base = root() / ("case-" + std::to_string(number++));
    // make_home puts the temporary root in front of the name, so only the last part of base is
    // passed, such as "case-0".
    l.home = make_home(l.base.filename() / "home");
    l.elsewhere = make_home(l.base.filename() / "elsewhere");
    l.marker_folder = l.home / ".solvan-desktop";
    l.marker = l.marker_folder / "home.json";
    fs::path path = c.arrange(l);
    Result<MarkedHome> opened = MarkedHome::open(path);
    ASSERT_FALSE(opened.ok());
    // The sentence is built from the path exactly as it was handed to open, including any ".." or
    // link name in it.
    EXPECT_EQ(opened.error(), c.sentence(path));
  }
}

// The accepted side of the marker's size limit; the 4097-byte case above is the refused side.
TEST_F(MarkedHomeOpen, AMarkerOfExactly4096BytesIsRead) {
  fs::path home = make_home("home");
  std::string text = marker_text("home-0001");
  text.resize(4096, ' ');
  write_file(home / ".solvan-desktop" / "home.json", text);
  Result<MarkedHome> opened = MarkedHome::open(home);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->home_id, "home-0001");
}

// Each invalid byte appears in the message as U+FFFD, the bytes ef bf bd, so the sentence is valid
// UTF-8 even when the path is not.
TEST_F(MarkedHomeOpen, SentencesShowInvalidUtf8AsReplacementCharacters) {
  Result<MarkedHome> relative = MarkedHome::open(fs::path("x\xff"));
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "The home path x\xef\xbf\xbd must be absolute.");

  Result<MarkedHome> missing = MarkedHome::open(root() / "caf\xe9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), root().string() + "/caf\xef\xbf\xbd is not a marked 0.3 home: it does not exist.");
}

TEST_F(MarkedHomeOpen, ARefusedHomeIsLeftAsItWas) {
  // The id "abc" is too short, so open gets as far as the marker's content before it refuses.
  fs::path home = make_home("home", "home-0001", marker_text("abc"));
  // Taken before the call so that a file created in the home, or a marker rewritten by a failed
  // open, would show as a difference.
  const auto before = testing::entries(home);
  const auto marker_before = testing::read_file(home / ".solvan-desktop" / "home.json");
  ASSERT_FALSE(MarkedHome::open(home).ok());
  EXPECT_EQ(testing::entries(home), before);
  EXPECT_EQ(testing::read_file(home / ".solvan-desktop" / "home.json"), marker_before);
}

}  // namespace
}  // namespace quillmar
