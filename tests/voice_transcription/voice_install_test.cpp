/*
 * Tests the step that turns downloaded bytes into an installed component, without a server or a
 * harness. manifest_for builds a parsed manifest, install_verified_files puts the files and the
 * receipt in place, and status_at is then asked what the folder amounts to. The rule under test is
 * that a component reported as ready always consists of files from one installation, also after a
 * mismatch, a failing step or a killed process. Hooks called at the named steps are the means to
 * fail or kill an installation midway.
 */
#include "voice_transcription/voice_install.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/hash.h"
#include "support/json.h"
#include "voice_transcription/voice_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::entries;
using testing::mode_of;
using testing::read_text;
using namespace voice_transcription;

constexpr const char* kUrl = "https://updates.solvanloom.com/solvan-desktop/voice/manifest.json";
// A fixed time makes the receipt predictable down to the last byte.
constexpr const char* kAt = "2026-12-16T02:31:04.123Z";

// Takes the fixture through the real parser, so the tests work with what an installation would
// get. It returns a value, which rules out ASSERT macros, hence the exception.
VoiceComponentManifest manifest_for(const std::string& engine, const std::string& model,
                                    const std::string& model_file = "model-base.bin",
                                    const std::string& version = "1.7.2") {
  ordered_json m = testing::valid_manifest("https://files.example", engine, model);
  m["componentVersion"] = version;
  m["models"][0]["fileName"] = model_file;
  Result<VoiceComponentManifest> parsed = parse_manifest(write_compact(m), "linux", "x64", false, std::nullopt);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

class VoiceInstallTest : public ::testing::Test {
 protected:
  fs::path voice() const { return app_data / "voice-transcription"; }
  // The manifest is made from the same bytes that are installed, so they match. Tests of a
  // mismatch call install_verified_files themselves with a manifest for other bytes.
  Status install(const std::string& engine, const std::string& model, const std::string& model_file = "model-base.bin",
                 const InstallHook& hook = nullptr) const {
    return install_verified_files(app_data.path(), manifest_for(engine, model, model_file), engine, model, "linux",
                                  "x64", kAt, hook);
  }
  std::string state() const { return status_at(app_data.path(), "linux", "x64", kUrl).state; }

  testing::TempFolder app_data;
};

TEST_F(VoiceInstallTest, TheReceiptByteForByteAndOnlyTheTwoFilesRemain) {
  fs::create_directories(voice());
  // A stale temporary receipt, longer than the real one. If it were written over without being cut
  // short, the rest of the 's' bytes would end up in the receipt.
  testing::write_file(voice() / "installed.v1.json.tmp", std::string(5000, 's'));
  const std::string engine = "#!/bin/sh\necho hi\n", model = "model";
  VoiceComponentManifest manifest = manifest_for(engine, model, "model-base.bin", " 1.7.2 ");
  ASSERT_TRUE(install_verified_files(app_data.path(), manifest, engine, model, "linux", "x64", kAt).ok());
  // Keys are in alphabetical order, and the version keeps its spaces. The engine's size of 18 is
  // 10 bytes for the first line and 8 for "echo hi", newlines included.
  EXPECT_EQ(read_text(voice() / "installed.v1.json"),
            std::string(R"({"architecture":"x64","component":"whisper.cpp","componentVersion":" 1.7.2 ",)") +
                R"("executable":{"fileName":"engine","sha256":")" + sha256_hex(engine) + R"(","sizeBytes":18},)" +
                R"("installedAt":"2026-12-16T02:31:04.123Z","model":{"fileName":"model-base.bin","id":"base.en",)" +
                R"("sha256":")" + sha256_hex(model) +
                R"(","sizeBytes":5},"platform":"linux","product":"Solvan Desktop","schemaVersion":"1.0.0"})");
  EXPECT_EQ(entries(voice()), (std::set<std::string>{"current", "installed.v1.json"}));
  EXPECT_EQ(entries(voice() / "current"), (std::set<std::string>{"engine", "model-base.bin"}));
  EXPECT_EQ(mode_of(voice() / "current" / "engine"), 0755u);
  EXPECT_EQ(read_text(voice() / "current" / "engine"), engine);
  EXPECT_EQ(state(), "ready");
}

TEST_F(VoiceInstallTest, AFileThatDiffersFromTheManifestChangesNothing) {
  const std::string engine = "engine-v1", model = "model-v1";
  VoiceComponentManifest manifest = manifest_for(engine, model);
  const std::pair<std::string, std::string> wrong[] = {
      {"engine-v", model},   // one byte shorter
      {"engine-v2", model},  // one byte changed
      {engine, "model-v2"},
      {engine, "model-v12"},
  };
  for (const auto& [e, m] : wrong) {
    // A wrong length and a wrong byte give the same code here, in either file.
    EXPECT_EQ(install_verified_files(app_data.path(), manifest, e, m, "linux", "x64", kAt).error(),
              "voice_artifact_checksum_mismatch");
  }
  // The mismatch must be found before anything is created, even the voice folder.
  EXPECT_FALSE(fs::exists(voice()));
  EXPECT_EQ(state(), "not_installed");

  ASSERT_TRUE(install(engine, model).ok());
  const std::string receipt = read_text(voice() / "installed.v1.json");
  VoiceComponentManifest next = manifest_for("engine-v2", "model-v2");
  // Now with a component in place: the new engine is wrong by one byte, and the old receipt and
  // engine must stay as they were.
  EXPECT_EQ(install_verified_files(app_data.path(), next, "engine-v3", "model-v2", "linux", "x64", kAt).error(),
            "voice_artifact_checksum_mismatch");
  EXPECT_EQ(read_text(voice() / "installed.v1.json"), receipt);
  EXPECT_EQ(read_text(voice() / "current" / "engine"), engine);
  EXPECT_EQ(state(), "ready");
}

TEST_F(VoiceInstallTest, ASecondModelReplacesTheFirst) {
  ASSERT_TRUE(install("engine", "model-a", "model-a.bin").ok());
  ASSERT_TRUE(install("engine", "model-bb", "model-b.bin").ok());
  EXPECT_EQ(entries(voice() / "current"), (std::set<std::string>{"engine", "model-b.bin"}));
  EXPECT_NE(read_text(voice() / "installed.v1.json").find("\"fileName\":\"model-b.bin\""), std::string::npos);
  EXPECT_EQ(state(), "ready");
}

TEST_F(VoiceInstallTest, ALinkedVoiceFolderIsRefusedAndNothingIsWrittenThroughIt) {
  testing::TempFolder outside;
  fs::create_symlink(outside.path(), voice());
  EXPECT_EQ(install("engine", "model").error(), "voice_component_unavailable");
  EXPECT_TRUE(entries(outside.path()).empty());
}

TEST_F(VoiceInstallTest, ACurrentLinkIsReplacedNeverFollowed) {
  testing::TempFolder outside;
  testing::put_file(outside / "keep.txt", "keep");
  fs::create_directories(voice());
  // Following this link would put the new files into the outside folder or clear it out; keep.txt
  // would show the latter.
  fs::create_symlink(outside.path(), voice() / "current");
  ASSERT_TRUE(install("engine", "model").ok());
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(voice() / "current"));
  EXPECT_EQ(state(), "ready");

  // A dangling link does not stop the next install either.
  fs::remove_all(voice() / "current");
  // fs::exists follows links and reports false for a dangling one, so a check by existence alone
  // would overlook that the name is taken.
  fs::create_symlink(app_data / "nowhere", voice() / "current");
  ASSERT_TRUE(install("engine", "model").ok());
  EXPECT_EQ(state(), "ready");
}

TEST_F(VoiceInstallTest, ACurrentThatCannotBeRemovedLeavesNothingInstalled) {
  ASSERT_TRUE(install("engine", "model").ok());
  // A failed status from the hook stands for a failure of that step, here as if the old folder
  // could not be deleted.
  InstallHook refuse_removal = [](InstallStep step) -> Status {
    if (step == InstallStep::RemoveCurrent) return fail("Operation not permitted");
    return {};
  };
  // The caller gets the general code and not the hook's own message.
  EXPECT_EQ(install("engine", "model2", "model-2.bin", refuse_removal).error(), "voice_component_unavailable");
  // The old component may not count as ready either, although its folder could not be removed.
  EXPECT_EQ(state(), "not_installed");
  // rfind with position 0 matches only at the start, so this says that no name begins with
  // "staging-".
  for (const std::string& name : entries(voice())) EXPECT_EQ(name.rfind("staging-", 0), std::string::npos) << name;
}

TEST_F(VoiceInstallTest, AKilledInstallIsNeverReadyOverWrongFiles) {
  const InstallStep steps[] = {InstallStep::WriteExecutable, InstallStep::SetExecutableMode, InstallStep::WriteModel,
                               InstallStep::RemoveReceipt,   InstallStep::RemoveCurrent,     InstallStep::RenameStaging,
                               InstallStep::WriteReceipt,    InstallStep::RenameReceipt};
  // Each round starts from a complete old component, kills a new installation at one step and
  // judges what is left on disk.
  for (InstallStep at : steps) {
    fs::remove_all(voice());
    ASSERT_TRUE(install("engine-old", "model-old").ok());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InstallHook die = [at](InstallStep step) -> Status {
        // SIGKILL cannot be caught, so no destructor or cleanup runs in the child and the files
        // stay just as the step found them.
        if (step == at) ::kill(::getpid(), SIGKILL);
        return {};
      };
      (void)install("engine-new", "model-new!", "model-new.bin", die);
      // Reached only if the step never came. _exit skips the child's destructors, which would
      // otherwise act on the folder it shares with the parent.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by signal proves that the installation got as far as this step; a normal exit would
    // mean that it was never announced.
    ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(at);
    VoiceComponentStatus after = status_at(app_data.path(), "linux", "x64", kUrl);
    ASSERT_TRUE(after.state == "ready" || after.state == "not_installed") << static_cast<int>(at) << after.state;
    // Both outcomes are allowed, but a ready component must be all old or all new. The two engines
    // have the same length, so a size alone could not tell them apart and the contents are read.
    if (after.state == "ready") {
      std::string engine = read_text(after.component->executable_path);
      std::string model = read_text(after.component->model_path);
      EXPECT_TRUE((engine == "engine-old" && model == "model-old") || (engine == "engine-new" && model == "model-new!"))
          << static_cast<int>(at);
    }
    // Removal has to cope with whatever the killed installation left behind, and clears it all.
    ASSERT_TRUE(remove_component(app_data.path()).ok());
    EXPECT_FALSE(fs::exists(voice()));
  }
}

TEST(VoiceInstallPartsTest, NonceAndProgress) {
  std::string n = nonce();
  EXPECT_TRUE(std::regex_match(n, std::regex("[0-9a-f]{16}-[0-9a-f]+"))) << n;
  // The part after the dash is the process id in hex without padding; a pid of 4660 would read
  // "1234".
  EXPECT_EQ(n.substr(n.find('-') + 1), [] {
    char pid[32];
    std::snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(getpid()));
    return std::string(pid);
  }());
  // An unknown number is left out altogether and is not written as null.
  EXPECT_EQ(write_compact(progress_json({"manifest", std::nullopt, std::nullopt})), R"({"phase":"manifest"})");
  EXPECT_EQ(write_compact(progress_json({"model", 5, std::nullopt})), R"({"phase":"model","receivedBytes":5})");
  EXPECT_EQ(write_compact(progress_json({"model", 5, 9})), R"({"phase":"model","receivedBytes":5,"totalBytes":9})");
}

}  // namespace
}  // namespace quillmar
