/*
 * Exercises the status, lookup and removal functions of the voice component against real files in
 * a temporary folder. A test lays out an install by hand, alters the receipt, a file or a link,
 * then asks again and compares the state or the exact JSON text. The receipt `installed.v1.json`
 * and the files under `current` have to agree: the receipt names the files and gives their
 * lengths. Platform and architecture are passed in as labels, so results do not depend on the
 * machine running the tests.
 */
#include "voice_transcription/voice_component.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/json.h"
#include "voice_transcription/voice_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::put_file;
using testing::write_file;
using namespace voice_transcription;

constexpr const char* kUrl = "https://updates.solvanloom.com/solvan-desktop/voice/manifest.json";

class VoiceComponentTest : public ::testing::Test {
 protected:
  // Runs the status through its JSON form to text, so a comparison also pins member order and
  // which optional members are left out.
  std::string status_text(std::string_view platform = "linux", std::string_view architecture = "x64") const {
    return write_compact(status_json(status_at(app_data.path(), platform, architecture, kUrl)));
  }
  std::string state() const { return status_at(app_data.path(), "linux", "x64", kUrl).state; }
  fs::path voice() const { return app_data / "voice-transcription"; }
  // Replaces the receipt alone and leaves the installed files as they are, which lets a test make
  // the two disagree.
  void write_receipt(const ordered_json& receipt) const {
    write_file(voice() / "installed.v1.json", write_compact(receipt));
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with its own folder
  // and no install.
  testing::TempFolder app_data;
};

TEST_F(VoiceComponentTest, NothingInstalledAndReady) {
  EXPECT_EQ(status_text(), std::string(R"({"state":"not_installed","platform":"linux","architecture":"x64",)") +
                               R"("manifestUrl":")" + kUrl + R"("})");
  // The script text is 10 bytes and the model text 11, which gives the `sizeBytes` of 21 expected
  // below.
  testing::install_by_hand(app_data.path(), "#!/bin/sh\n", "model-bytes");
  EXPECT_EQ(status_text(), std::string(R"({"state":"ready","platform":"linux","architecture":"x64",)") +
                               R"("manifestUrl":")" + kUrl + R"(","componentVersion":"1.7.2","modelId":"base.en",)" +
                               R"("sizeBytes":21,"installedAt":"2026-12-16T02:31:04.123Z"})");
  // The result has two layers: success or error, then a value or none. Both are checked, in that
  // order, before the double dereference below.
  Result<std::optional<InstalledComponent>> installed = installed_component(app_data.path(), "linux", "x64");
  ASSERT_TRUE(installed.ok() && installed->has_value());
  EXPECT_EQ((*installed)->executable_path, voice() / "current" / "engine");
  EXPECT_EQ((*installed)->model_path, voice() / "current" / "model-base.bin");

  // Changed bytes of the same length, extra members, no `component`: still ready.
  write_file(voice() / "current" / "model-base.bin", "MODEL-BYTES");
  // The lengths 10 and 11 still match the files, so the status can stay ready although the model's
  // content has changed.
  ordered_json receipt = testing::receipt_for(10, 11);
  receipt.erase("component");
  receipt["extra"] = 1;
  write_receipt(receipt);
  EXPECT_EQ(state(), "ready");
}

// Each case spoils one thing in an otherwise matching install, so the damaged state can be traced
// to that change.
TEST_F(VoiceComponentTest, ADamagedReceiptOrFileIsReportedDamaged) {
  using Change = std::function<void(ordered_json&)>;
  struct Case {
    const char* what;
    Change change;
  };
  const std::vector<Case> cases = {
      {"schema 1.0.1", [](auto& r) { r["schemaVersion"] = "1.0.1"; }},
      {"product in other case", [](auto& r) { r["product"] = "SOLVAN DESKTOP"; }},
      {"architecture aarch64", [](auto& r) { r["architecture"] = "aarch64"; }},
      {"platform macos", [](auto& r) { r["platform"] = "macos"; }},
      {"size 1.0", [](auto& r) { r["executable"]["sizeBytes"] = 10.0; }},
      {"size a text", [](auto& r) { r["executable"]["sizeBytes"] = "10"; }},
      {"size negative", [](auto& r) { r["model"]["sizeBytes"] = -11; }},
      {"model name with a dot first", [](auto& r) { r["model"]["fileName"] = ".model-base.bin"; }},
      {"model name with a slash", [](auto& r) { r["model"]["fileName"] = "x/model-base.bin"; }},
      {"no model id", [](auto& r) { r["model"].erase("id"); }},
      {"version not text", [](auto& r) { r["componentVersion"] = 1; }},
      {"no installedAt", [](auto& r) { r.erase("installedAt"); }},
      {"wrong length", [](auto& r) { r["model"]["sizeBytes"] = 12; }},
  };
  testing::install_by_hand(app_data.path(), "#!/bin/sh\n", "model-bytes");
  for (const Case& c : cases) {
    // Starts from a fresh matching receipt on each pass, so the change of one case does not carry
    // over into the next.
    ordered_json receipt = testing::receipt_for(10, 11);
    c.change(receipt);
    write_receipt(receipt);
    VoiceComponentStatus status = status_at(app_data.path(), "linux", "x64", kUrl);
    EXPECT_EQ(status.state, "damaged") << c.what;
    EXPECT_EQ(write_compact(status_json(status)),
              std::string(R"({"state":"damaged","platform":"linux","architecture":"x64","manifestUrl":")") + kUrl +
                  R"(","message":"The installed transcription component is incomplete. Remove it and install again."})")
        << c.what;
  }
  // Covers an empty file, a non-object, cut-off JSON, a repeated key and a byte that is not valid
  // UTF-8.
  for (const char* text : {"", "[]", "{", "{\"a\":1,\"a\":1}", "\xff"}) {
    write_file(voice() / "installed.v1.json", text);
    EXPECT_EQ(state(), "damaged") << text;
  }
  // Back to a ready install first; otherwise the damaged states below could stem from the last bad
  // receipt instead of the files.
  write_receipt(testing::receipt_for(10, 11));
  ASSERT_EQ(state(), "ready");

  fs::remove(voice() / "current" / "model-base.bin");
  EXPECT_EQ(state(), "damaged");
  // A damaged install comes back as an error, not as a success with an empty optional.
  EXPECT_EQ(installed_component(app_data.path(), "linux", "x64").error(), "voice_component_damaged");
  write_file(voice() / "current" / "model-base.bin", "model-bytes");
  ASSERT_EQ(state(), "ready");

  // The executable replaced by a link to a file of the same length.
  put_file(app_data / "elsewhere", "#!/bin/sh\n");
  fs::remove(voice() / "current" / "engine");
  fs::create_symlink(app_data / "elsewhere", voice() / "current" / "engine");
  EXPECT_EQ(state(), "damaged");
}

TEST_F(VoiceComponentTest, AReceiptLinkIsNotInstalledWhenDanglingAndDamagedOtherwise) {
  testing::install_by_hand(app_data.path());
  // Moving the receipt frees its name for the links and keeps a valid target for the second one.
  fs::rename(voice() / "installed.v1.json", app_data / "receipt.json");
  fs::create_symlink(app_data / "nowhere.json", voice() / "installed.v1.json");
  EXPECT_EQ(state(), "not_installed");
  fs::remove(voice() / "installed.v1.json");
  // The target is the intact receipt, so it is the link itself that makes the state damaged.
  fs::create_symlink(app_data / "receipt.json", voice() / "installed.v1.json");
  EXPECT_EQ(state(), "damaged");
}

TEST_F(VoiceComponentTest, UnsupportedLabelsReadNothing) {
  // A complete install is present, yet the expected text carries no version, model or size.
  testing::install_by_hand(app_data.path());
  EXPECT_EQ(status_text("unsupported", "x64"),
            std::string(R"({"state":"unsupported","platform":"unsupported","architecture":"x64","manifestUrl":")") +
                kUrl + R"(","message":"Local transcription is not available for this platform."})");
  EXPECT_EQ(status_at(app_data.path(), "linux", "unsupported", kUrl).state, "unsupported");
  // A label the status does not know is reported as "unsupported".
  EXPECT_EQ(status_at(app_data.path(), "plan9", "x64", kUrl).platform, "unsupported");
}

TEST_F(VoiceComponentTest, RemovalDeletesEverythingButRefusesALinkedFolder) {
  // Nothing has been installed yet, and removal still succeeds.
  EXPECT_TRUE(remove_component(app_data.path()).ok());
  testing::install_by_hand(app_data.path());
  // These extra entries, beside the install itself, show that removal takes the whole folder and
  // not just the files a receipt names.
  put_file(voice() / "staging-18c2-1f" / "engine", "x");
  put_file(voice() / "tmp" / "abc-1.wav", "RIFF");
  put_file(voice() / "installed.v1.json.tmp", "{}");
  ASSERT_TRUE(remove_component(app_data.path()).ok());
  EXPECT_FALSE(fs::exists(voice()));
  EXPECT_EQ(state(), "not_installed");

  testing::TempFolder outside;
  testing::install_by_hand(outside.path());
  // Needs the removal above to have succeeded, since a link cannot be created where the folder
  // still exists.
  fs::create_symlink(outside / "voice-transcription", voice());
  EXPECT_EQ(remove_component(app_data.path()).error(), "voice_component_unavailable");
  // The refusal must also leave the link's target untouched, so both the receipt and the engine
  // outside are checked.
  EXPECT_TRUE(fs::exists(outside / "voice-transcription" / "installed.v1.json"));
  EXPECT_TRUE(fs::exists(outside / "voice-transcription" / "current" / "engine"));
}

}  // namespace
}  // namespace quillmar
