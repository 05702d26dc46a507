/*
 * Checks what a Journey registry text must satisfy, how one is built from a tree, and how it is
 * published on disk. The helpers at the top build texts of a chosen shape, and `verdict` folds a
 * validation into one string that a table of cases can compare. The publication tests share a
 * fixture with a fresh folder. A publication writes a staging file and then renames it over the
 * target, so the tests arrange obstacles at both paths. Faults armed for one scope make single
 * file operations fail, and the tests then look at what is left in the folder.
 */
#include <cerrno>
#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "journey_registry/journey_registry.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A null `children` leaves the member out, while an empty array is written as `[]`; the depth
// cases rest on that difference. A literal `"children":null` can't be made here, so the cases for
// it are spelled as raw JSON.
ordered_json node(const std::string& id, ordered_json children = nullptr) {
  ordered_json n = {{"id", id}, {"name", "Journey " + id}};
  if (!children.is_null()) n["children"] = std::move(children);
  return n;
}

// The members around `roots` are valid, so a refusal of this text comes from the roots or from the
// sheer size. `roots` is taken as it is, which lets a test pass in elements that are no nodes.
std::string registry(ordered_json roots) {
  return write_compact(ordered_json{{"roots", std::move(roots)},
                                    {"schemaVersion", "0.1.0"},
                                    {"source", "solvan"},
                                    {"syncedAt", "2026-01-01T00:00:00.000Z"}});
}

// A chain of `levels` nodes, the deepest at level levels-1, whose deepest
// node carries `deepest_children` when it is not null.
ordered_json chain(size_t levels, ordered_json deepest_children = nullptr) {
  // Built from the inside out: chain(3) starts with the list [n2], makes it the children of n1,
  // and makes that list the children of n0. `levels` must be at least 1, because levels - 1 would
  // wrap around at 0.
  ordered_json list = ordered_json::array({node("n" + std::to_string(levels - 1), std::move(deepest_children))});
  // The comparison comes before the decrement, so the body sees levels-2 down to 0: for 3 levels
  // it sees 1 and 0, for a single level it doesn't run. A plain `level >= 0` would never end with
  // an unsigned counter.
  for (size_t level = levels - 1; level-- > 0;) list = ordered_json::array({node("n" + std::to_string(level), list)});
  return list;
}

// The ids j0, j1 and so on are distinct, so the duplicate rule stays out of play. A node takes
// about 38 bytes, so 10,000 of them make some 380 kB, far below the size limit, and the count
// alone decides.
ordered_json flat(size_t count) {
  ordered_json roots = ordered_json::array();
  for (size_t i = 0; i < count; ++i) roots.push_back(node("j" + std::to_string(i)));
  return roots;
}

// Gives "ok" or the error text, so accepted and refused inputs fit in one table.
std::string verdict(std::string_view text) {
  Result<ordered_json> r = validate_journey_registry_payload(text);
  return r.ok() ? "ok" : r.error();
}

// Each limit has a case right on it and another just past it, so a bound that is off by one in
// either direction fails the table.
TEST(JourneyRegistryLimits, TheBoundsAreInclusive) {
  // Exactly 2 MiB, padded inside a name; one byte more is refused before parsing.
  const std::string shell = registry(ordered_json::array({{{"id", "a"}, {"name", "PAD"}}}));
  // The three bytes of PAD are replaced, so the final size is shell.size() - 3 + pad, which is the
  // limit itself. A shell of 103 bytes, for example, would get 2097152 - 100 = 2097052 letters.
  const size_t pad = kJourneyRegistryMaxBytes - (shell.size() - 3);
  std::string full = shell;
  full.replace(full.find("PAD"), 3, std::string(pad, 'x'));
  ASSERT_EQ(full.size(), 2097152u);
  std::string over = full;
  // Turns one x into two. The text stays well-formed JSON, so its length is the one thing wrong
  // with it.
  over.replace(over.find("xx"), 1, "xx");

  const std::string too_deep = "Refreshed Journey registry is too deep.";
  const std::string too_many = "Refreshed Journey registry has too many entries.";
  struct Case {
    std::string name;
    std::string text;
    std::string verdict;
  };
  ordered_json beyond = flat(10000);
  beyond.push_back("not even a node");  // counted before it is looked at
  // Levels count from 0, so chain(17) ends at level 16, the last one allowed. A `children` list is
  // held to the limit even when it is empty: chain(17, []) puts its list at level 17 and is
  // refused, chain(16, []) puts it at level 16 and passes. In the tree case the top node is the
  // one too many, 1 + 10,000.
  const Case cases[] = {
      {"2 MiB", full, "ok"},
      {"2 MiB and a byte", over, "Refreshed Journey registry is oversized."},
      {"2 MiB of garbage and a byte", std::string(kJourneyRegistryMaxBytes + 1, '{'),
       "Refreshed Journey registry is oversized."},
      {"10,000 nodes", registry(flat(10000)), "ok"},
      {"10,001 nodes", registry(flat(10001)), too_many},
      {"the 10,001st is no node", registry(beyond), too_many},
      {"10,001 nodes in a tree", registry(ordered_json::array({node("top", flat(10000))})), too_many},
      {"a leaf at level 16", registry(chain(17)), "ok"},
      {"an empty list at level 17", registry(chain(17, ordered_json::array())), too_deep},
      {"a node at level 17", registry(chain(18)), too_deep},
      {"a leaf at level 15 with an empty list", registry(chain(16, ordered_json::array())), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.text), c.verdict) << c.name;
}

// Some inputs break several rules at once. The message that comes back then shows which check runs
// first, so reordering the checks changes the verdicts here.
TEST(JourneyRegistryRules, TheFirstFailingRuleDecides) {
  const std::string authority = "Refreshed Journey registry authority is invalid.";
  const std::string bad_id = "Refreshed Journey registry contains an invalid id.";
  const std::string bad_name = "Refreshed Journey registry contains an invalid name.";
  const std::string duplicate = "Refreshed Journey registry contains duplicate ids.";
  const std::string children = "Refreshed Journey children are invalid.";
  const std::string source_version(64, 'f');
  struct Case {
    std::string name;
    std::string text;
    std::string verdict;
  };
  // Sets one top-level member of an otherwise valid document with empty roots; an existing key
  // keeps its place, a new one goes to the end. The result starts with `{`, so the insert(1, ...)
  // calls in the table add a member right behind that brace.
  auto with = [](std::string key, ordered_json value) {
    ordered_json doc = ordered_json::parse(registry(ordered_json::array()));
    doc[key] = std::move(value);
    return doc.dump();
  };
  // Raw JSON allows nodes that `node` can't produce, such as one without a name or with a numeric
  // id. The argument must itself parse, so broken JSON goes into the table as plain text instead.
  auto roots = [](const char* json) { return registry(ordered_json::parse(json)); };
  // In "depth first" the child b has no name and the second root repeats the id a. The invalid
  // name is reported, so a node's children are walked before its next sibling. In "an id before a
  // name" the id, the name and the children are all bad, and the id wins. Ids are compared as
  // written, without trimming, so "a" and " a" are two ids.
  const Case cases[] = {
      {"empty tree", registry(ordered_json::array()), "ok"},
      {"not JSON", "{\"roots\":", "Refreshed Journey registry is invalid JSON."},
      {"an array", "[]", authority},
      {"schema 0.2.0 with a source version",
       with("schemaVersion", "0.2.0").insert(1, "\"sourceVersion\":\"" + source_version + "\","), "ok"},
      {"schema 0.2.0 without one", with("schemaVersion", "0.2.0"), authority},
      {"schema 0.2.0, 63 bytes",
       with("schemaVersion", "0.2.0").insert(1, "\"sourceVersion\":\"" + source_version.substr(1) + "\","), authority},
      {"schema 0.3.0", with("schemaVersion", "0.3.0"), authority},
      {"another source", with("source", "elsewhere"), authority},
      {"empty syncedAt", with("syncedAt", ""), authority},
      {"numeric syncedAt", with("syncedAt", 5), authority},
      {"other members are free", with("extra", {{"x", 1}}), "ok"},
      {"roots an object", with("roots", ordered_json::object()), "Refreshed Journey registry roots are invalid."},
      {"roots missing", R"({"schemaVersion":"0.1.0","source":"solvan","syncedAt":"t"})",
       "Refreshed Journey registry roots are invalid."},
      {"a string node", roots(R"(["garden"])"), bad_id},
      {"a number node", roots(R"([7])"), bad_id},
      {"a numeric id", roots(R"([{"id":7,"name":"x"}])"), bad_id},
      {"a blank id", roots(R"([{"id":" \t","name":"x"}])"), bad_id},
      {"an ideographic blank id", roots("[{\"id\":\"\u3000\",\"name\":\"x\"}]"), bad_id},
      {"no name", roots(R"([{"id":"a"}])"), bad_name},
      {"a blank name", roots(R"([{"id":"a","name":"  "}])"), bad_name},
      {"duplicates at two depths", roots(R"([{"id":"a","name":"x","children":[{"id":"a","name":"y"}]}])"), duplicate},
      {"an id and the id with a blank", roots(R"([{"id":"a","name":"x"},{"id":" a","name":"y"}])"), "ok"},
      {"children null", roots(R"([{"id":"a","name":"x","children":null}])"), children},
      {"children an object", roots(R"([{"id":"a","name":"x","children":{}}])"), children},
      {"an id before a name", roots(R"([{"id":"","children":null}])"), bad_id},
      {"depth first", roots(R"([{"id":"a","name":"x","children":[{"id":"b"}]},{"id":"a","name":"y"}])"), bad_name},
      {"other node members are free", roots(R"([{"id":"a","name":"x","projectPath":null,"status":4}])"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.text), c.verdict) << c.name;
}

// The tree lists its members unsorted and carries an `extra` that must not reach the output. The
// comparison is byte for byte, so key order, spacing and the added members all count.
TEST(JourneyRegistryFromTree, KeysAreSortedAndEmptyFindingsLeftOut) {
  const ordered_json tree = ordered_json::parse(R"({
    "roots": [{"name": "Home", "id": "home", "children": [{"status": "active", "name": "Garden", "id": "garden"}]}],
    "findings": [], "extra": true})");
  Result<std::string> text = registry_from_tree(tree, "2026-01-02T03:04:05.678Z");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            R"({"roots":[{"children":[{"id":"garden","name":"Garden","status":"active"}],"id":"home","name":"Home"}],)"
            R"("schemaVersion":"0.1.0","source":"solvan","syncedAt":"2026-01-02T03:04:05.678Z"})");

  // Findings that aren't empty are carried over, and the keys inside them are sorted too: z, a
  // becomes a, z.
  ordered_json with_findings = tree;
  with_findings["findings"] = ordered_json::parse(R"([{"z": 1, "a": "orphan"}])");
  text = registry_from_tree(with_findings, "t");
  ASSERT_TRUE(text.ok()) << text.error();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text->rfind(R"({"findings":[{"a":"orphan","z":1}],"roots":)", 0), 0u) << *text;

  struct Case {
    std::string name;
    ordered_json tree;
    std::string error;
  };
  // The bare array has neither member and is reported for its roots, so the roots are checked
  // before the findings. The two nodes in the last row form a JSON array, because they are objects
  // and not key and value pairs; that tree has the right shape and is refused with the validator's
  // own message.
  const Case cases[] = {
      {"no roots", {{"findings", ordered_json::array()}}, "Solvan returned a Journey tree without roots."},
      {"roots an object",
       {{"roots", ordered_json::object()}, {"findings", ordered_json::array()}},
       "Solvan returned a Journey tree without roots."},
      {"not an object", ordered_json::array(), "Solvan returned a Journey tree without roots."},
      {"no findings", {{"roots", ordered_json::array()}}, "Solvan returned a Journey tree without findings."},
      {"findings null",
       {{"roots", ordered_json::array()}, {"findings", nullptr}},
       "Solvan returned a Journey tree without findings."},
      {"duplicate ids",
       {{"roots", {node("a"), node("a")}}, {"findings", ordered_json::array()}},
       "Refreshed Journey registry contains duplicate ids."},
  };
  for (const Case& c : cases) {
    Result<std::string> refused = registry_from_tree(c.tree, "t");
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  // The same tree was accepted above, so the empty time is what fails, by the rule the validator
  // has for `syncedAt`.
  EXPECT_EQ(registry_from_tree(tree, "").error(), "Refreshed Journey registry authority is invalid.");
}

// Members are initialised in the order of their declaration and each path builds on an earlier
// one, so `temp` has to stay first. `state` is just a path here; the folder exists once a test or
// a publication creates it. `first` and `second` are both valid but differ by one node, so the
// bytes on disk tell which of them was published.
class JourneyRegistryPublication : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  fs::path state = temp / "state";
  fs::path target = state / "journey-registry.json";
  fs::path staging = state / "journey-registry.refresh.tmp";
  std::string first = registry(ordered_json::array({node("home")}));
  std::string second = registry(ordered_json::array({node("home"), node("garden")}));
};

TEST_F(JourneyRegistryPublication, WritesCreatesTheFolderAndReadsBack) {
  Result<std::string> published = publish_refreshed_journey_registry(state, first);
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(*published, first);
  EXPECT_EQ(read_file(target), first);
  EXPECT_FALSE(fs::exists(staging));

  // A string where a node belongs. The refusal has to leave the registry published above
  // untouched.
  Result<std::string> refused = publish_refreshed_journey_registry(state, registry(ordered_json::array({"x"})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Refreshed Journey registry contains an invalid id.");
  EXPECT_EQ(read_file(target), first);
}

TEST_F(JourneyRegistryPublication, OnlyARegularFileIsReplaced) {
  fs::create_directories(state);
  write_file(temp / "outside.json", "keep");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // empty: published
  };
  // A dangling link is treated differently in the two places: at the target it gives way to a
  // regular file, at the staging path it is refused. A regular file left at the staging path is no
  // obstacle and its old content is replaced.
  const Case cases[] = {
      {"a link to a file", [&] { fs::create_symlink(temp / "outside.json", target); },
       "Journey registry target is not a safe file."},
      {"a folder", [&] { fs::create_directory(target); }, "Journey registry target is not a safe file."},
      {"a dangling link", [&] { fs::create_symlink(temp / "missing.json", target); }, ""},
      {"a staging link", [&] { fs::create_symlink(temp / "outside.json", staging); },
       "Journey registry staging path is unsafe."},
      {"a dangling staging link", [&] { fs::create_symlink(temp / "missing.tmp", staging); },
       "Journey registry staging path is unsafe."},
      {"a staging folder", [&] { fs::create_directory(staging); }, "Journey registry staging path is unsafe."},
      {"a stale staging file", [&] { write_file(staging, "half a regis"); }, ""},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link itself and not what it points to, and it accepts a path where
    // nothing is. So outside.json outlives the link cases, and each row starts with both places
    // empty.
    fs::remove_all(target);
    fs::remove_all(staging);
    c.arrange();
    Result<std::string> published = publish_refreshed_journey_registry(state, first);
    EXPECT_EQ(published.ok() ? "" : published.error(), c.error) << c.name;
    if (c.error.empty()) {
      // Reading alone would also succeed through a link, so the entry itself is checked first.
      EXPECT_FALSE(fs::is_symlink(target)) << c.name;
      EXPECT_EQ(read_file(target), first) << c.name;
    }
    // Had a write followed one of the links, outside.json would have changed or one of the missing
    // files would have come into being.
    EXPECT_EQ(read_file(temp / "outside.json"), "keep") << c.name;
    EXPECT_FALSE(fs::exists(temp / "missing.json")) << c.name;
    EXPECT_FALSE(fs::exists(temp / "missing.tmp")) << c.name;
  }
}

TEST_F(JourneyRegistryPublication, AFailedRenameLeavesTheStagingFileForTheNextRun) {
  ASSERT_TRUE(publish_refreshed_journey_registry(state, first).ok());
  {
    // The fault lasts until the end of this block, so the retry further down runs without it.
    ScopedFault fault(FaultPoint::Rename, EIO);
    Result<std::string> failed = publish_refreshed_journey_registry(state, second);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Could not publish Journey registry: Input/output error");
  }
  EXPECT_EQ(read_file(target), first);
  // The staging file is complete by the time of the rename. The next run has to accept this
  // leftover and replace it.
  EXPECT_EQ(read_file(staging), second);
  Result<std::string> published = publish_refreshed_journey_registry(state, second);
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(read_file(target), second);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(JourneyRegistryPublication, FileFaultsKeepThePublishedRegistry) {
  struct Case {
    FaultPoint point;
    int error;
    std::string expected;
    bool staging_left;
  };
  // The text after the colon matches glibc's strerror for the errno. A failed creation leaves no
  // staging file; the later faults strike when the file already exists, and the publication
  // doesn't remove it.
  const Case cases[] = {
      {FaultPoint::CreateTemporary, EACCES, "Could not stage Journey registry: Permission denied", false},
      {FaultPoint::Write, ENOSPC, "Could not stage Journey registry: No space left on device", true},
      {FaultPoint::Close, EIO, "Could not stage Journey registry: Input/output error", true},
      {FaultPoint::Rename, EXDEV, "Could not publish Journey registry: Invalid cross-device link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Puts `first` back as the target and, through its rename, takes away the staging file left by
    // the row before, so that `staging_left` speaks for this row alone.
    ASSERT_TRUE(publish_refreshed_journey_registry(state, first).ok());
    {
      ScopedFault fault(c.point, c.error);
      Result<std::string> failed = publish_refreshed_journey_registry(state, second);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error(), c.expected);
    }
    EXPECT_EQ(read_file(target), first);
    EXPECT_EQ(fs::exists(staging), c.staging_left);
  }
}

// Both flush points are armed to fail during the whole publication. It succeeds and neither is
// hit, so publishing makes no promise that the bytes have reached the disk. Saving a thread
// document differs: it does fail at these points.
TEST_F(JourneyRegistryPublication, NothingIsFlushed) {
  ScopedFault file_flush(FaultPoint::FsyncFile, EIO);
  ScopedFault folder_flush(FaultPoint::FsyncFolder, EIO);
  ASSERT_TRUE(publish_refreshed_journey_registry(state, first).ok());
  EXPECT_EQ(read_file(target), first);
  EXPECT_EQ(file_flush.hits(), 0);
  EXPECT_EQ(folder_flush.hits(), 0);
}

}  // namespace
}  // namespace quillmar
