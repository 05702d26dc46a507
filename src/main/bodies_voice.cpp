// Bodies of the voice transcription commands. Every failure is a stable
// "voice_..." code, which the page turns into a sentence.
#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "voice_transcription/voice_component.h"
#include "voice_transcription/voice_install.h"
#include "voice_transcription/voice_manifest.h"
#include "voice_transcription/voice_transcribe.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;
namespace voice = voice_transcription;

// -> the catalog of the manifest, fetched anew; no lock.
Result<ordered_json> voice_transcription_catalog(CommandCall& call) {
  VoiceEndpoint endpoint = voice_endpoint(call.app);
  Result<voice::HttpClient> client = voice::http_client(endpoint.trust);
  if (!client) return client.failure();
  Result<voice::VoiceComponentManifest> manifest = voice::fetch_manifest(*client, endpoint.manifest_url, std::nullopt);
  if (!manifest) return manifest.failure();
  return voice::catalog_json(manifest->catalog);
}

// {modelId}: -> the status after the installation, with progress on
// "voice-transcription-progress"; no lock.
Result<ordered_json> voice_transcription_install(CommandCall& call) {
  VoiceEndpoint endpoint = voice_endpoint(call.app);
  Result<voice::HttpClient> client = voice::http_client(endpoint.trust);
  if (!client) return client.failure();
  voice::VoiceInstall install{call.app.homes().app_data, *client, endpoint.manifest_url, call.app.events(),
                              call.app.blocking_pool()};
  Result<voice::VoiceComponentStatus> status = voice::install_component(install, call.args.optional_string("modelId"));
  if (!status) return status.failure();
  return voice::status_json(*status);
}

// {wav, language}: -> the transcript of the recording; no lock.
Result<ordered_json> voice_transcription_transcribe(CommandCall& call) {
  const std::vector<uint8_t> bytes = call.args.bytes("wav");
  const std::string_view wav(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Result<voice::VoiceTranscript> transcript = voice::transcribe(
      call.app.homes().app_data, wav, call.args.optional_string("language"), call.app.blocking_pool());
  if (!transcript) return transcript.failure();
  return voice::transcript_json(*transcript);
}

// -> the installed component's status; holds the command lock.
Result<ordered_json> voice_transcription_status(CommandCall& call) {
  Result<std::filesystem::path> app_data = voice::app_data_root(call.app.homes().app_data);
  if (!app_data) return app_data.failure();
  return voice::status_json(voice::status_at(*app_data, voice::kPlatformLabel, voice::kArchitectureLabel,
                                             voice_endpoint(call.app).manifest_url));
}

// -> the status after everything the subsystem keeps was deleted; holds the
// command lock.
Result<ordered_json> voice_transcription_remove(CommandCall& call) {
  Result<std::filesystem::path> app_data = voice::app_data_root(call.app.homes().app_data);
  if (!app_data) return app_data.failure();
  if (Status removed = voice::remove_component(*app_data); !removed) return removed.failure();
  return voice::status_json(voice::status_at(*app_data, voice::kPlatformLabel, voice::kArchitectureLabel,
                                             voice_endpoint(call.app).manifest_url));
}

}  // namespace quillmar::bodies
