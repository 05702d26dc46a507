// Dictation end to end through the harness, offline: the stand-in speech
// engine (pocketsphinx behind whisper.cpp's command line) and its model
// installed from a manifest on 127.0.0.1, then a recorded utterance
// transcribed.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "common/build_dir.h"
#include "common/temp_folder.h"
#include "common/tls_stand_in.h"
#include "common/waiting.h"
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

// Takes dictation from installation to transcript through a harness reached over HTTP, with a
// local TLS server as the download source. SetUp gives the harness the server's manifest address
// and CA file; serve_engine then publishes an engine and a model and has them installed, which
// must come before a transcription. From there a test posts a WAV as JSON and checks both the
// answer and the recordings folder under the harness's home. One test runs the built engine, the
// other a shell script whose end it controls through files.
constexpr const char* kUtterance = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The loop variable is unsigned so that a byte such as 0xFF becomes 255 and not -1 where char is
// signed.
json bytes_json(const std::string& bytes) {
  json list = json::array();
  for (unsigned char c : bytes) list.push_back(c);
  return list;
}

class VoiceEngineHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_path = testing::build_dir() / "test-voice" / "quillmar-voice-engine";
    model_path = testing::build_dir() / "test-voice" / "en-us-model.tar";
    // Without these files the test is skipped, not failed. GTEST_SKIP returns from SetUp, and the
    // test body does not run.
    if (!fs::exists(engine_path) || !fs::exists(model_path) || !fs::exists(kUtterance)) {
      GTEST_SKIP() << "the stand-in engine, its model or the utterance is missing (scripts/setup, then a build)";
    }
    ASSERT_EQ(harness
                  .post("/control/endpoints", json{{"voiceManifest", server.url("/voice/manifest.json")},
                                                   {"caFile", server.ca_file().string()}}
                                                  .dump())
                  .status,
              200);
  }

  // Serves the engine and the model from the build tree.
  void serve_engine(const std::string& engine_file) {
    // The digests and sizes in the manifest are computed from the same files the server hands out,
    // so they match for a script as well as for the built engine.
    const std::string engine = read_text(engine_file), model = read_text(model_path);
    ordered_json manifest = testing::valid_manifest(server.url(""), engine, model);
    // Differs from the fixture's 1.7.2, so the version in a transcript can be traced to this
    // manifest.
    manifest["componentVersion"] = "1.7.2-pocketsphinx";
    server.set_routes({{"/voice/manifest.json", {{"body", write_compact(manifest)}}},
                       {"/engine", {{"bodyFile", engine_file}}},
                       {"/model-base.bin", {{"bodyFile", model_path.string()}}}});
    json installed = harness.invoke("voice_transcription_install", json::object());
    ASSERT_TRUE(installed["ok"].get<bool>()) << installed.dump();
  }

  fs::path tmp() const { return harness.home() / ".local/share/com.solvanloom.quillmar/voice-transcription/tmp"; }

  fs::path engine_path, model_path;
  // Members are destroyed in reverse order, so the harness goes before the server it downloads
  // from.
  testing::TlsStandIn server;
  testing::HarnessProcess harness;
};

TEST_F(VoiceEngineHarnessTest, ARecordedUtteranceBecomesText) {
  serve_engine(engine_path.string());
  const std::string raw = read_text(kUtterance);
  json answer = harness.invoke("voice_transcription_transcribe",
                               {{"wav", bytes_json(testing::wav_of_samples(raw))}, {"language", nullptr}});
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  const json& transcript = answer["result"];
  EXPECT_NE(transcript["text"].get<std::string>().find("forward"), std::string::npos) << transcript.dump();
  // Two bytes make a sample and 16000 samples a second, rounded up: 32000 bytes give 1, while
  // 32002 bytes are 16001 samples and give 2.
  EXPECT_EQ(transcript["audioSeconds"], (raw.size() / 2 + 15999) / 16000);
  EXPECT_GT(transcript["durationMs"].get<uint64_t>(), 0u);
  EXPECT_EQ(transcript["modelId"], "base.en");
  EXPECT_EQ(transcript["componentVersion"], "1.7.2-pocketsphinx");
  EXPECT_TRUE(testing::entries(tmp()).empty());

  // A bad recording is reported as such; the language is tested too.
  EXPECT_EQ(harness.invoke("voice_transcription_transcribe", {{"wav", bytes_json("RIFF")}})["error"],
            "voice_audio_invalid");
  EXPECT_EQ(harness.invoke("voice_transcription_transcribe",
                           {{"wav", bytes_json(testing::wav_of_samples(raw))}, {"language", "en-US"}})["error"],
            "voice_language_invalid");
  // 256 is the first number that does not fit a byte. Position 0 means that the error starts with
  // this text; what follows it is left open.
  EXPECT_EQ(
      harness.invoke("voice_transcription_transcribe", {{"wav", json::array({256})}})["error"].get<std::string>().find(
          "invalid args `wav`"),
      0u);
}

TEST_F(VoiceEngineHarnessTest, ARemovalDuringATranscriptionDoesNotWaitForIt) {
  testing::TempFolder scripts;
  const fs::path slow = scripts / "slow-engine", started = scripts / "started", release = scripts / "release";
  // Runs until the test releases it, which it does only after the removal.
  testing::put_file(slow,
                    "#!/bin/sh\ntouch " + started.string() + "\nwhile [ ! -e " + release.string() +
                        " ]; do sleep 0.05; done\necho late words\n",
                    0755);
  serve_engine(slow.string());
  // The request blocks until the script ends, so it runs on a thread of its own while the test
  // goes on to the removal. The 3200 zero bytes are 1600 samples, a tenth of a second of silence.
  auto running = std::async(std::launch::async, [this] {
    testing::HarnessProcess* h = &harness;
    return testing::http_request(h->port(), "POST", "/invoke/voice_transcription_transcribe",
                                 json{{"wav", bytes_json(testing::wav_of_samples(std::string(3200, '\0')))}}.dump(),
                                 {{"X-Quillmar-Token", h->token()}});
  });
  // A removal that waited would never answer: the release comes after it,
  // or after a minute at the latest so that a failing test still ends.
  std::promise<void> removed_promise;
  std::future<void> removed_signal = removed_promise.get_future();
  std::thread releaser([&] {
    removed_signal.wait_for(std::chrono::seconds(60));
    testing::write_file(release, "");
  });
  bool engine_ran = false;
  // Polls every 20 ms for the file the script touches first. A timeout only leaves engine_ran
  // false, so that the releaser is still signalled and joined before the assertion fails.
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !(engine_ran = fs::exists(started)) && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Has to be read while the script is still running: the recording is expected on disk until the
  // transcription ends.
  const bool recording_kept = !testing::entries(tmp()).empty();
  json removed = harness.invoke("voice_transcription_remove");
  // Read after the removal has answered and before the signal below. Had the removal waited, the
  // releaser's minute would have run out first and the file would exist.
  const bool released_before = fs::exists(release);
  removed_promise.set_value();
  // No assertion that can return stands before the join, because destroying a joinable std::thread
  // ends the whole process.
  releaser.join();
  ASSERT_TRUE(engine_ran);
  EXPECT_TRUE(recording_kept);
  EXPECT_FALSE(released_before) << "the removal waited for the transcription";
  EXPECT_EQ(removed["result"]["state"], "not_installed");
  json transcript = json::parse(running.get().body);
  ASSERT_TRUE(transcript["ok"].get<bool>()) << transcript.dump();
  // The transcription still completes although its component was removed meanwhile, and the
  // newline that echo adds is not part of the text.
  EXPECT_EQ(transcript["result"]["text"], "late words");
}

}  // namespace
}  // namespace quillmar
