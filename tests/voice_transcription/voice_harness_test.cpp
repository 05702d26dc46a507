// The voice commands through the harness, with the manifest address pointed
// at the TLS stand-in.
#include <filesystem>
#include <string>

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

// Checks the catalog, status and removal commands by their exact answers and by what they leave on
// disk. The constructor points the harness at the server's manifest address before a test body
// runs, and throws if that is refused, since gtest's ASSERT macros cannot be used in a
// constructor. Tests then change the served manifest between calls, or lay files out under the
// harness's home, and ask again. Comparing through raw also pins the order of the members, which
// parsing into json would lose.
class VoiceHarnessTest : public ::testing::Test {
 protected:
  VoiceHarnessTest() {
    testing::HttpResponse set = harness.post(
        "/control/endpoints", json{{"voiceManifest", manifest_url()}, {"caFile", server.ca_file().string()}}.dump());
    if (set.status != 200) throw std::runtime_error("the endpoints were refused: " + set.body);
  }

  std::string manifest_url() const { return server.url("/voice/manifest.json"); }
  fs::path app_data() const { return harness.home() / ".local/share/com.solvanloom.quillmar"; }
  fs::path voice() const { return app_data() / "voice-transcription"; }
  void serve_manifest(const ordered_json& manifest) const {
    server.route("/voice/manifest.json", {{"body", write_compact(manifest)}});
  }
  // The raw answer text, member order kept.
  std::string raw(const std::string& command, const json& args = json::object()) {
    return harness.post("/invoke/" + command, args.dump()).body;
  }

  testing::TlsStandIn server;
  testing::HarnessProcess harness;
};

TEST_F(VoiceHarnessTest, CatalogListsTheModelsAsWritten) {
  ordered_json manifest = testing::valid_manifest(server.url(""));
  // The spaces show that the catalog passes the version on untrimmed.
  manifest["componentVersion"] = " 1.7.2 ";
  // The copy keeps the id "base.en", so the catalog has to list both entries in manifest order
  // without merging them. The first size, 11, is the length of the fixture's "model-bytes".
  ordered_json second = manifest["models"][0];
  second["fileName"] = "model-small.bin";
  second["sizeBytes"] = 42;
  manifest["models"].push_back(second);
  serve_manifest(manifest);
  EXPECT_EQ(raw("voice_transcription_catalog"),
            R"({"ok":true,"result":{"componentVersion":" 1.7.2 ","defaultModel":"base.en","models":)"
            R"([{"id":"base.en","sizeBytes":11},{"id":"base.en","sizeBytes":42}]}})");
  // The catalog costs one request for the manifest, downloads neither file and creates no folder.
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/voice/manifest.json"});
  EXPECT_FALSE(fs::exists(voice()));

  // The only executable is now for another architecture, which leaves none for this x64 machine.
  manifest["executables"][0]["architecture"] = "aarch64";
  serve_manifest(manifest);
  EXPECT_EQ(raw("voice_transcription_catalog"), R"({"ok":false,"error":"voice_platform_unsupported"})");
  server.route("/voice/manifest.json", {{"status", 500}});
  EXPECT_EQ(raw("voice_transcription_catalog"), R"({"ok":false,"error":"voice_download_failed"})");
  server.route("/voice/manifest.json", {{"body", "not json"}});
  EXPECT_EQ(raw("voice_transcription_catalog"), R"({"ok":false,"error":"voice_manifest_invalid"})");
}

TEST_F(VoiceHarnessTest, AnInvalidUtf8SequenceInATextReadsAsAReplacementCharacter) {
  std::string text = write_compact(testing::valid_manifest(server.url("")));
  // The first "1.7.2" in the text is the value of componentVersion, as the members before it do
  // not contain it. The byte 0xFF cannot occur in valid UTF-8.
  size_t at = text.find("1.7.2");
  text.replace(at, 5, "1.7\xff");
  // A file carries the broken byte as it is; nlohmann's dump throws by default on a string that is
  // not UTF-8.
  server.route("/voice/manifest.json", {{"bodyFile", (server.folder() / "manifest.json").string()}});
  testing::write_file(server.folder() / "manifest.json", text);
  json answer = harness.invoke("voice_transcription_catalog");
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(answer["result"]["componentVersion"], "1.7\uFFFD");
}

TEST_F(VoiceHarnessTest, StatusAndRemovalReportTheManifestAddress) {
  const std::string base = std::string(R"({"ok":true,"result":{"state":"not_installed","platform":"linux",)") +
                           R"("architecture":"x64","manifestUrl":")" + manifest_url() + R"("}})";
  EXPECT_EQ(raw("voice_transcription_status"), base);
  // Removing when nothing is installed is no error and answers just as the status does.
  EXPECT_EQ(raw("voice_transcription_remove"), base);

  testing::install_by_hand(app_data());
  json ready = harness.invoke("voice_transcription_status");
  EXPECT_EQ(ready["result"]["state"], "ready");
  // The engine's 10 bytes ("#!/bin/sh" and a newline) plus the model's 11.
  EXPECT_EQ(ready["result"]["sizeBytes"], 21);
  // Leftover staging and recording files must go together with the component, so that the whole
  // folder disappears.
  testing::put_file(voice() / "staging-1-2" / "x", "x");
  testing::put_file(voice() / "tmp" / "1-2.wav", "x");
  EXPECT_EQ(raw("voice_transcription_remove"), base);
  EXPECT_FALSE(fs::exists(voice()));

  testing::TempFolder outside;
  testing::install_by_hand(outside.path());
  fs::create_directories(app_data());
  // The link leads to a complete component outside the app data. The removal must refuse it, and
  // the receipt behind it must survive.
  fs::create_symlink(outside / "voice-transcription", voice());
  EXPECT_EQ(raw("voice_transcription_remove"), R"({"ok":false,"error":"voice_component_unavailable"})");
  EXPECT_TRUE(fs::exists(outside / "voice-transcription" / "installed.v1.json"));

  // Null restores the built-in address.
  ASSERT_EQ(harness.post("/control/endpoints", R"({"voiceManifest":null})").status, 200);
  EXPECT_EQ(harness.invoke("voice_transcription_status")["result"]["manifestUrl"],
            "https://updates.solvanloom.com/solvan-desktop/voice/manifest.json");
  // A plain http address is refused, even on the loopback interface.
  EXPECT_EQ(harness.post("/control/endpoints", R"({"voiceManifest":"http://127.0.0.1:1/m.json"})").status, 400);
}

}  // namespace
}  // namespace quillmar
