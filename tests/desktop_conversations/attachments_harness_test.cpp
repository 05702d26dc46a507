// The file picker and the opener as the page drives them through the
// harness: what the picker was asked, what it answered and what was opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "appearance_images/image_fixtures.h"
#include "common/temp_folder.h"
#include "main/harness_fixture.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the page's attachment commands against a harness process and compares their JSON replies
// with what the harness recorded. Answers for the picker are queued through a control request
// before the commands that use them, and the picker requests and opened targets are read back
// afterwards. Files are put into the harness's home, so that "~" and relative references have
// something to resolve to.
class AttachmentsHarness : public ::testing::Test {
 protected:
  // Links in the path are resolved, so the expected strings are comparable with resolved paths in
  // the replies. canonical throws if the folder does not exist.
  fs::path home() const { return fs::canonical(harness.home()); }
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path path = home() / name;
    write_file(path, bytes);
    return path;
  }

  // GoogleTest builds a new fixture for each test, so queued answers and recorded requests do not
  // carry over from one to the next.
  HarnessProcess harness;
};

TEST_F(AttachmentsHarness, ThePickerChoosesSeveralFilesForInspection) {
  const fs::path photo = put("photo.png", solid_png(40, 20));
  const fs::path notes = put("notes.txt", "notes");
  // Three answers for the three picker calls below, used in order: two files, null for a cancelled
  // dialog, and a relative path that is never inspected because the blank Journey id is refused
  // first.
  ASSERT_EQ(harness
                .post("/control/dialog-answers",
                      json{{"answers", {{notes.string(), photo.string()}, nullptr, {"relative.txt"}}}}.dump())
                .status,
            200);

  json chosen = harness.invoke("choose_file_attachments", {{"journeyId", "alpha"}});
  ASSERT_EQ(chosen["ok"], true) << chosen;
  const json& attachments = chosen["result"]["attachments"];
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0]["absolutePath"], notes.string());
  EXPECT_EQ(attachments[0]["kind"], "file");
  EXPECT_EQ(attachments[1]["absolutePath"], photo.string());
  EXPECT_EQ(attachments[1]["kind"], "image");
  // The 40 by 20 picture is enlarged by 6.4 until its longer side is 256, which makes the other
  // 128.
  EXPECT_EQ(attachments[1]["thumbnail"]["width"], 256);
  EXPECT_EQ(attachments[1]["thumbnail"]["height"], 128);

  // Cancelled: the Journey id is checked only once the picker has closed.
  EXPECT_EQ(harness.invoke("choose_file_attachments", {{"journeyId", "alpha"}}),
            json::parse(R"({"ok":true,"result":{"schemaVersion":"0.2.0","maxFiles":32,"attachments":[]}})"));
  EXPECT_EQ(harness.invoke("choose_file_attachments", {{"journeyId", " "}}),
            (json{{"ok", false}, {"error", "Journey id is required for file attachment selection."}}));

  const json request = {
      {"title", "Anexar arquivos"}, {"folders", false}, {"multiple", true}, {"filters", json::array()}};
  EXPECT_EQ(json::parse(harness.get("/control/picker-requests").body), json::array({request, request, request}));

  // Dropped paths take the same road.
  json dropped = harness.invoke("inspect_file_attachments", {{"journeyId", "alpha"}, {"paths", {"notes.txt"}}});
  EXPECT_EQ(dropped, (json{{"ok", false}, {"error", "Dropped file paths must be absolute."}}));
  EXPECT_EQ(harness.post("/control/dialog-answers", R"({"answers":[["/a", 3]]})").status, 400);
}

TEST_F(AttachmentsHarness, OpensTextAndRevealsWhatWouldRun) {
  const fs::path text = put("notes.txt", "notes");
  const fs::path script = put("tool", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  // This file is not made executable, unlike the script, and is still expected to be revealed
  // rather than opened.
  const fs::path launcher = put("start.desktop", "[Desktop Entry]\n");
  fs::create_directories(home() / "folder");

  EXPECT_EQ(harness.invoke("open_local_reference", {{"path", "~/folder"}}),
            (json{{"ok", false}, {"error", "Local reference is not a file."}}));
  for (const std::string& reference : std::vector<std::string>{"~/notes.txt", script.string(), "start.desktop"}) {
    json base = reference == "start.desktop" ? json(home().string()) : json(nullptr);
    json args = {{"path", reference}};
    if (!base.is_null()) args["basePath"] = base;
    EXPECT_EQ(harness.invoke("open_local_reference", args), (json{{"ok", true}, {"result", nullptr}})) << reference;
  }
  // The refused folder leaves no entry, and targets are recorded as full paths whichever form the
  // reference had.
  EXPECT_EQ(json::parse(harness.get("/control/opened").body),
            json::array({{{"kind", "open"}, {"target", text.string()}},
                         {{"kind", "reveal"}, {"target", script.string()}},
                         {{"kind", "reveal"}, {"target", launcher.string()}}}));

  // a.md does not exist and is dropped. The padded path is found without its spaces but comes back
  // with them, exactly as it was sent.
  json kept = harness.invoke("inspect_local_references",
                             {{"paths", {"a.md", " " + text.string() + " ", "~/tool"}}, {"basePath", home().string()}});
  EXPECT_EQ(kept, (json{{"ok", true}, {"result", {" " + text.string() + " ", "~/tool"}}}));
  // The page sends a missing base as null.
  EXPECT_EQ(harness.invoke("inspect_local_references", {{"paths", {"~/notes.txt"}}, {"basePath", nullptr}}),
            (json{{"ok", true}, {"result", {"~/notes.txt"}}}));
}

}  // namespace
}  // namespace quillmar::testing
