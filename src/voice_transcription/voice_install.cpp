/*
 * Downloads the voice component, verifies it and swaps it into place so that a receipt is
 * published only after the files it describes. install_component drives the run: manifest,
 * executable, model, then the file work on the blocking pool, with a progress event at each phase
 * and a return at the first failure. install_verified_files does the disk part as a chain of steps
 * that stops at the first one to fail. Both downloads are held in memory until then, so a failed
 * download leaves the installed component untouched.
 */
#include "voice_transcription/voice_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "support/files.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/task_pool.h"
#include "support/text.h"
#include "support/time.h"

namespace quillmar::voice_transcription {

namespace {

using nlohmann::ordered_json;

// Every file operation that fails during installation is reported by this one code; a mismatch
// with the manifest has its own.
Status unavailable() { return fail(kComponentUnavailable); }

// Removes whatever stands at `path` without following a link: a link or a
// file is unlinked, a folder removed with everything in it. Nothing there is
// fine.
bool remove_entry(const std::filesystem::path& path) {
  struct stat st;
  // Only a missing entry counts as already removed. With another error, such as a denied search of
  // the folder, it is unknown what stands there, so the removal fails.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

// The receipt's record of one file. installed_component reads "fileName" and "sizeBytes" back, so
// these keys must match there; the download address is not kept.
ordered_json file_json(const ManifestFile& file) {
  return ordered_json{{"fileName", file.file_name}, {"sha256", file.sha256}, {"sizeBytes", file.size_bytes}};
}

NewFileOptions flushed(mode_t mode) {
  NewFileOptions options;
  options.mode = mode;
  options.exclusive = true;
  options.sync = true;
  return options;
}

}  // namespace

ordered_json progress_json(const InstallProgress& progress) {
  ordered_json out{{"phase", progress.phase}};
  if (progress.received_bytes) out["receivedBytes"] = *progress.received_bytes;
  if (progress.total_bytes) out["totalBytes"] = *progress.total_bytes;
  return out;
}

// Makes the staging folder's name differ between runs and between processes. A clock set before
// 1970 gives 0 instead of wrapping to a huge unsigned number.
std::string nonce() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return lower_hex(ns < 0 ? 0 : static_cast<uint64_t>(ns)) + "-" + lower_hex(static_cast<uint64_t>(::getpid()));
}

std::string receipt_text(const VoiceComponentManifest& manifest, std::string_view platform,
                         std::string_view architecture, const std::string& installed_at) {
  ordered_json model = file_json(manifest.model);
  // "id" lands after "sizeBytes" here; putting the members in order is left to sorted_keys.
  // installed_component requires this member.
  model["id"] = manifest.model_id;
  ordered_json receipt{{"architecture", architecture},
                       {"component", "whisper.cpp"},
                       {"componentVersion", manifest.component_version},
                       {"executable", file_json(manifest.executable)},
                       {"installedAt", installed_at},
                       {"model", model},
                       {"platform", platform},
                       {"product", "Solvan Desktop"},
                       {"schemaVersion", "1.0.0"}};
  return write_compact(sorted_keys(receipt));
}

Status install_verified_files(const std::filesystem::path& app_data, const VoiceComponentManifest& manifest,
                              std::string_view executable, std::string_view model, std::string_view platform,
                              std::string_view architecture, const std::string& installed_at, const InstallHook& hook) {
  // Comes before the first change on disk, so files that don't match leave an earlier installation
  // as it was.
  if (sha256_hex(executable) != manifest.executable.sha256 || executable.size() != manifest.executable.size_bytes ||
      sha256_hex(model) != manifest.model.sha256 || model.size() != manifest.model.size_bytes) {
    return fail(kChecksumMismatch);
  }
  const std::filesystem::path voice = voice_dir(app_data);
  if (!create_folder(voice, 0777)) return unavailable();
  struct stat st;
  // Refuses a voice folder that is itself a link, before anything is staged through it.
  if (::lstat(voice.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return unavailable();
  const std::filesystem::path staging = voice / ("staging-" + nonce());
  // mkdir fails if the name is already taken, so the staging folder starts out empty. Earlier
  // failures have no staging folder to clean up.
  if (::mkdir(staging.c_str(), 0777) != 0) return unavailable();

  const std::filesystem::path current = current_dir(app_data);
  const std::filesystem::path receipt = receipt_path(app_data);
  std::filesystem::path receipt_tmp = receipt;
  receipt_tmp += ".tmp";
  // Runs one step, asking the hook first when there is one. A failing hook skips the work and ends
  // the chain just as a failing step does.
  auto step = [&](InstallStep which, const std::function<bool()>& work) {
    if (hook) {
      if (Status hooked = hook(which); !hooked) return false;
    }
    return work();
  };
  // The file names are joined unchecked, so the manifest must have passed parse_manifest, which
  // demands plain names and a model name that differs from the executable's; both files share this
  // folder.
  const std::filesystem::path staged_executable = staging / manifest.executable.file_name;
  // && stops at the first failure, so the order decides what remains. Up to the flush of the
  // staging folder the old component is intact. Once the receipt is gone, a failure, say in
  // RenameStaging, reads as "not_installed" rather than as a receipt describing the wrong files.
  // "current" must be removed before the rename, because a folder can't be renamed over one that
  // isn't empty.
  bool staged =
      step(InstallStep::WriteExecutable,
           [&] { return write_new_file(staged_executable, executable, flushed(0755)).ok(); }) &&
      step(InstallStep::SetExecutableMode, [&] { return ::chmod(staged_executable.c_str(), 0755) == 0; }) &&
      step(InstallStep::WriteModel,
           [&] { return write_new_file(staging / manifest.model.file_name, model, flushed(0666)).ok(); }) &&
      fsync_folder(staging).ok() &&
      step(InstallStep::RemoveReceipt,
           [&] {
             (void)::unlink(receipt.c_str());
             // A first installation has no receipt to unlink, so the result does not stop the
             // chain.
             return true;
           }) &&
      step(InstallStep::RemoveCurrent, [&] { return remove_entry(current); }) &&
      step(InstallStep::RenameStaging, [&] { return rename_entry(staging, current).ok(); }) &&
      fsync_folder(voice).ok() &&
      step(InstallStep::WriteReceipt,
           [&] {
             // The temporary receipt has a fixed name and the cleanup below leaves it alone, so
             // one from an interrupted run may still be there; creation therefore must not be
             // exclusive.
             NewFileOptions options = flushed(0666);
             options.exclusive = false;
             return write_new_file(receipt_tmp, receipt_text(manifest, platform, architecture, installed_at), options)
                 .ok();
           }) &&
      step(InstallStep::RenameReceipt, [&] { return rename_entry(receipt_tmp, receipt).ok(); }) &&
      fsync_folder(voice).ok();
  if (!staged) {
    std::error_code ec;
    // If the folder was already renamed to "current" there is nothing here to remove, which is no
    // error.
    std::filesystem::remove_all(staging, ec);
    return unavailable();
  }
  return {};
}

Result<VoiceComponentStatus> install_component(const VoiceInstall& install,
                                               const std::optional<std::string>& model_id) {
  Result<std::filesystem::path> app_data = app_data_root(install.app_data);
  if (!app_data) return app_data.failure();
  auto emit = [&](InstallProgress progress) { install.events(kProgressEvent, progress_json(progress)); };

  emit({"manifest", std::nullopt, std::nullopt});
  Result<VoiceComponentManifest> manifest = fetch_manifest(install.client, install.manifest_url, model_id);
  if (!manifest) return manifest.failure();

  // The size in the manifest serves as the download's cap, so a longer body is refused while it
  // arrives; a shorter one is caught later by install_verified_files.
  auto fetch = [&](const ManifestFile& file, const char* phase) {
    return download(install.client, file.url, file.size_bytes,
                    [&](uint64_t received, std::optional<uint64_t> declared) {
                      emit({phase, received, declared});
                    });
  };
  Result<std::string> executable = fetch(manifest->executable, "executable");
  if (!executable) return executable.failure();
  Result<std::string> model = fetch(manifest->model, "model");
  if (!model) return model.failure();

  emit({"verifying", std::nullopt, std::nullopt});
  const std::string installed_at = format_rfc3339_millis(now_utc());

  // The file work runs on the blocking pool; a task that ends without an
  // answer leaves the component unavailable.
  std::function<Result<bool>()> work = [&]() -> Result<bool> {
    // The same two labels chose the executable in fetch_manifest and are passed to status_at
    // below, so the new receipt matches the build that reads it.
    Status done = install_verified_files(*app_data, *manifest, *executable, *model, kPlatformLabel, kArchitectureLabel,
                                         installed_at);
    if (!done) return done.failure();
    return true;
  };
  // The work refers to the manifest and both buffers by reference, so these locals must stay alive
  // until it has finished.
  Result<bool> installed =
      await_on<bool>(install.blocking_pool, std::move(work), [] { return fail(kComponentUnavailable); });
  if (!installed) return installed.failure();

  emit({"ready", std::nullopt, std::nullopt});
  // Read back from disk instead of assumed, so the answer reflects the receipt and the files as
  // they now stand.
  return status_at(*app_data, kPlatformLabel, kArchitectureLabel, install.manifest_url);
}

}  // namespace quillmar::voice_transcription
