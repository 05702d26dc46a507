// voice_transcription_install through the harness: the manifest and both
// files from the TLS stand-in, progress on the event stream.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "common/tls_stand_in.h"
#include "gtest/gtest.h"
#include "main/harness_fixture.h"
#include "support/json.h"
#include "voice_transcription/voice_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::read_text;

// Drives complete installations and compares the answer, the progress events, the server's request
// log and the files on disk. serve writes the engine and the model into the server's folder and
// publishes a manifest whose digests may belong to other bytes, which is how a bad download is
// staged. install then runs the command, and a test may call the pair again to install over an
// earlier component. Routes, log and voice folder last for the whole test, so later steps build on
// earlier ones.
class VoiceInstallHarnessTest : public ::testing::Test {
 protected:
  VoiceInstallHarnessTest() {
    testing::HttpResponse set = harness.post(
        "/control/endpoints",
        json{{"voiceManifest", server.url("/voice/manifest.json")}, {"caFile", server.ca_file().string()}}.dump());
    if (set.status != 200) throw std::runtime_error("the endpoints were refused: " + set.body);
  }

  fs::path app_data() const { return harness.home() / ".local/share/com.solvanloom.quillmar"; }
  fs::path voice() const { return app_data() / "voice-transcription"; }

  // Serves a manifest for `engine` and `model` (whose digests and sizes it
  // declares) and the files `served_engine` and `served_model`.
  void serve(const std::string& engine, const std::string& model, const std::string& served_engine,
             const std::string& served_model, json file_answer = json::object(),
             const std::function<void(ordered_json&)>& change = nullptr) const {
    testing::write_file(server.folder() / "engine.bin", served_engine);
    testing::write_file(server.folder() / "model.bin", served_model);
    ordered_json manifest = testing::valid_manifest(server.url(""), engine, model);
    // Runs after the digests and sizes are filled in and before the manifest is written out, so a
    // test can alter whatever entry it likes.
    if (change) change(manifest);
    // Settings such as a status, a delay or chunking apply to both files but not to the manifest,
    // which is still served normally.
    json engine_answer = file_answer, model_answer = file_answer;
    engine_answer["bodyFile"] = (server.folder() / "engine.bin").string();
    model_answer["bodyFile"] = (server.folder() / "model.bin").string();
    server.set_routes({{"/voice/manifest.json", {{"body", write_compact(manifest)}}},
                       {"/engine", engine_answer},
                       {"/model-base.bin", model_answer}});
  }
  json install(const json& args = json::object()) { return harness.invoke("voice_transcription_install", args); }

  testing::TlsStandIn server;
  testing::HarnessProcess harness;
};

TEST_F(VoiceInstallHarnessTest, ProgressInOrderThenTheReadyStatus) {
  const std::string engine(200000, 'e'), model(300000, 'm');
  // Sending each file in four pieces with pauses stretches the downloads, so that progress has
  // something to report on the way.
  serve(engine, model, engine, model, {{"pieces", 4}, {"pieceDelayMs", 30}});
  // Opened before the installation starts, so that its first event, "manifest", is not missed.
  testing::EventStream events(harness.port(), harness.token());
  // A null modelId counts as not given and selects the manifest's default model.
  json answer = install({{"modelId", nullptr}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(answer["result"]["state"], "ready");
  EXPECT_EQ(answer["result"]["sizeBytes"], 500000);
  EXPECT_EQ(answer["result"]["modelId"], "base.en");
  EXPECT_TRUE(std::regex_match(answer["result"]["installedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << answer.dump();

  std::vector<json> progress;
  // Collects up to the "ready" event and skips events of other kinds. If next returns nothing, the
  // test fails here and does not loop on.
  while (progress.empty() || progress.back()["phase"] != "ready") {
    std::optional<json> e = events.next(10);
    ASSERT_TRUE(e.has_value()) << "no ready event";
    if ((*e)["event"] == "voice-transcription-progress") progress.push_back((*e)["payload"]);
  }
  // The least possible run is manifest, one executable event, one model event, verifying and
  // ready.
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress.front(), json({{"phase", "manifest"}}));
  EXPECT_EQ(progress[progress.size() - 2], json({{"phase", "verifying"}}));
  EXPECT_EQ(progress.back(), json({{"phase", "ready"}}));
  // One letter for each event between the first and the last two, for example "eeemmm". Finding
  // "em" but no "me" proves that both files reported and that the engine was finished before the
  // model began.
  std::string phases;
  for (size_t i = 1; i + 2 < progress.size(); ++i) {
    const json& p = progress[i];
    phases += p["phase"] == "executable" ? 'e' : p["phase"] == "model" ? 'm' : '?';
    EXPECT_EQ(p["totalBytes"], p["phase"] == "executable" ? 200000 : 300000);
    EXPECT_EQ(p.size(), 3u);
  }
  EXPECT_NE(phases.find("em"), std::string::npos) << phases;
  EXPECT_EQ(phases.find('?'), std::string::npos) << phases;
  EXPECT_EQ(phases.find("me"), std::string::npos) << phases;
  // phases starts at the second event, so letter k belongs to progress[k + 1]. In "eemm" the last
  // 'e' is letter 1 and its event is progress[2].
  EXPECT_EQ(progress[phases.rfind('e') + 1]["receivedBytes"], 200000);
  // The third event from the end is the last of the model, just before verifying and ready.
  EXPECT_EQ(progress[progress.size() - 3]["receivedBytes"], 300000);

  // Without a declared length no event carries totalBytes.
  serve(engine, model, engine, model, {{"chunked", true}});
  testing::EventStream chunked(harness.port(), harness.token());
  ASSERT_TRUE(install()["ok"].get<bool>());
  for (std::optional<json> e; (e = chunked.next(10));) {
    if ((*e)["payload"].value("phase", "") == "ready") break;
    EXPECT_FALSE((*e)["payload"].contains("totalBytes")) << e->dump();
  }
}

TEST_F(VoiceInstallHarnessTest, AWrongFileLeavesTheEarlierComponentReady) {
  serve("engine-1", "model-1", "engine-1", "model-1");
  ASSERT_TRUE(install()["ok"].get<bool>());
  const std::string receipt = read_text(voice() / "installed.v1.json");
  struct Case {
    std::string served;
    std::string code;
  };
  // The manifest declares the 8 bytes of "engine-2". Nine bytes exceed the declared size and fail
  // as a download; seven bytes, or eight with a different last one, fail as a checksum mismatch.
  const Case cases[] = {{"engine-22", "voice_download_failed"},
                        {"engine-", "voice_artifact_checksum_mismatch"},
                        {"engine-3", "voice_artifact_checksum_mismatch"}};
  for (const Case& c : cases) {
    serve("engine-2", "model-2", c.served, "model-2");
    json answer = install();
    // value falls back to an empty string, so an unexpected success shows up as a failed
    // comparison and not as an exception.
    EXPECT_EQ(answer.value("error", ""), c.code) << c.served;
    EXPECT_EQ(read_text(voice() / "installed.v1.json"), receipt);
    EXPECT_EQ(read_text(voice() / "current" / "engine"), "engine-1");
    EXPECT_EQ(harness.invoke("voice_transcription_status")["result"]["state"], "ready");
  }
}

TEST_F(VoiceInstallHarnessTest, AWrongFileWithNothingBeforeLeavesNothing) {
  serve("engine-2", "model-2", "engine-3", "model-2");
  EXPECT_EQ(install().value("error", ""), "voice_artifact_checksum_mismatch");
  EXPECT_EQ(harness.invoke("voice_transcription_status")["result"]["state"], "not_installed");
  // Not even an empty voice folder may remain after a failed first installation.
  EXPECT_FALSE(fs::exists(voice()));
  serve("engine-2", "model-2", "engine-2", "model-2", {{"status", 404}});
  EXPECT_EQ(install().value("error", ""), "voice_download_failed");
}

TEST_F(VoiceInstallHarnessTest, AnUnknownModelIsRefusedBeforeAnyFileIsAskedFor) {
  serve("engine", "model", "engine", "model");
  // An empty id is taken as a model name that does not exist, unlike null, which means the
  // default.
  EXPECT_EQ(install({{"modelId", ""}}).value("error", ""), "voice_model_unknown");
  EXPECT_EQ(install({{"modelId", "large"}}).value("error", ""), "voice_model_unknown");
  // Two refused installations make two manifest requests and no request for a file.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/voice/manifest.json", "/voice/manifest.json"}));
  EXPECT_EQ(install({{"modelId", 7}}).value("error", "").find("invalid args `modelId`"), 0u);
  EXPECT_FALSE(fs::exists(voice()));
}

TEST_F(VoiceInstallHarnessTest, TwoModelsWithOneIdInstallTheFirstAndASecondModelReplacesIt) {
  auto add_second = [&](ordered_json& manifest) {
    // The copy shares the id but points to a file without a route here, so choosing it in place of
    // the first entry would not install model-base.bin.
    ordered_json second = manifest["models"][0];
    second["fileName"] = "model-other.bin";
    second["url"] = server.url("/model-other.bin");
    manifest["models"].push_back(second);
  };
  serve("engine", "model", "engine", "model", json::object(), add_second);
  json first = install({{"modelId", "base.en"}});
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_TRUE(fs::exists(voice() / "current" / "model-base.bin"));

  // The default has to change with the id, because the install call below names no model. The url
  // stays the same, so the name on disk must come from fileName.
  auto only_small = [&](ordered_json& manifest) {
    manifest["models"][0]["id"] = "small";
    manifest["models"][0]["fileName"] = "model-small.bin";
    manifest["defaultModel"] = "small";
  };
  serve("engine", "model", "engine", "model", json::object(), only_small);
  ASSERT_TRUE(install()["ok"].get<bool>());
  // The whole set is compared, so a model-base.bin left over from the first installation would
  // fail the test.
  EXPECT_EQ(testing::entries(voice() / "current"), (std::set<std::string>{"engine", "model-small.bin"}));
  EXPECT_NE(read_text(voice() / "installed.v1.json").find("\"id\":\"small\""), std::string::npos);
}

TEST_F(VoiceInstallHarnessTest, ALinkedVoiceFolderFailsAfterTheDownloads) {
  serve("engine", "model", "engine", "model");
  testing::TempFolder outside;
  fs::create_directories(app_data());
  // The link takes the place of the voice folder, and its target is empty at first so that
  // anything written through it would show.
  fs::create_symlink(outside.path(), voice());
  EXPECT_EQ(install().value("error", ""), "voice_component_unavailable");
  // The log shows both files fetched, engine first, so the link is refused only once the downloads
  // are done.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/voice/manifest.json", "/engine", "/model-base.bin"}));
  EXPECT_TRUE(testing::entries(outside.path()).empty());
}

}  // namespace
}  // namespace quillmar
