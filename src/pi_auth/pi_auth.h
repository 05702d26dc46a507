// The sign-in helper "pi-auth.mjs" of the host runtime: the verified context
// of every helper run, its command line, the one-shot runs (provider status
// and sign-out) and the slot LOGIN of the one interactive sign-in session
// (pi_login.h fills and empties it). Nothing here writes a file; the helper
// keeps its credentials in Pi's own "auth.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi_toolchain/app_pi.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/json.h"
#include "support/kept_reads.h"
#include "support/poison_mutex.h"
#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar {

inline constexpr const char* kPiAuthScript = "pi-auth.mjs";
inline constexpr std::string_view kUnknownProvider = "This version of Pi does not know that provider.";
inline constexpr std::string_view kLoginInProgress = "Finish or cancel the sign-in in progress first.";
// How long a one-shot helper run may take.
inline constexpr std::chrono::milliseconds kHelperRunBound{20000};

// What every helper run needs, verified anew for each command call.
struct PiAuthContext {
  AppPi pi;                        // its node and package_dir are used
  std::filesystem::path helper;    // "pi-auth.mjs" of the host runtime, matching its pin
  std::string home;                // our own $HOME, as given
  std::filesystem::path app_data;  // the helper's working folder
};

// The context for `app_data` and the verified `host_runtime`: the
// application's Pi, the helper against "/piAuth/sha256" (lower-case hex,
// compared byte for byte), then $HOME. Fails with resolve_app_pi's text,
// the missing-runtime sentence or "Could not resolve your home folder.".
// With `inputs`, the files and folders of Pi, the helper and its pin are
// noted there.
Result<PiAuthContext> pi_auth_context_at(const std::filesystem::path& app_data,
                                         const std::filesystem::path& host_runtime, FileIdentities* inputs = nullptr);

// The same after resolving the application-data folder and the host runtime
// folder (current_runtime_dir), whose failures come first.
Result<PiAuthContext> pi_auth_context(const FolderResolver& app_data, FileIdentities* inputs = nullptr);

// node, the helper, `args`, "--pi", package_dir; the environment exactly
// HOME and PATH (node's folder); the application-data folder as working
// folder. Standard streams are the caller's to set.
SpawnOptions helper_command(const PiAuthContext& context, const std::vector<std::string>& args);

// The outcome of one one-shot run.
struct HelperOutcome {
  enum class Kind { Line, Failure, NoAnswer };
  Kind kind = Kind::NoAnswer;
  std::string text;  // the result line, or the failure's reason (0 to 40 bytes)

  friend bool operator==(const HelperOutcome&, const HelperOutcome&) = default;
};

// Starts `command` (stdin and stderr to /dev/null) and takes its result
// line: the first line holding "event" of at most 1 MiB of output, read once
// the helper has exited. A helper still running at `bound`, output still
// open at `bound`, or a helper that cannot be started or polled give no
// answer; a killed helper's whole process group is killed and the helper is
// reaped before this returns.
HelperOutcome run_once(SpawnOptions command, std::chrono::milliseconds bound = kHelperRunBound);

// How a provider is usable now.
struct PiReadiness {
  std::string type;                   // "oauth" or "api_key"
  std::optional<std::string> source;  // 1 to 200 bytes

  friend bool operator==(const PiReadiness&, const PiReadiness&) = default;
};

// The readiness a helper's "ready" value names, or nothing.
std::optional<PiReadiness> readiness_from(const ordered_json& value);

// {"type","source"?} or null: the "ready" member of provider entries and of
// the sign-in's "done" event.
ordered_json ready_json(const std::optional<PiReadiness>& ready);

// One provider as the status run reports it.
struct PiProviderStatus {
  std::string id;
  std::string name;
  bool api_key = false;
  bool oauth = false;
  std::optional<std::string> oauth_name;
  bool stored = false;
  std::optional<PiReadiness> ready;

  friend bool operator==(const PiProviderStatus&, const PiProviderStatus&) = default;
};

// {"id","name","apiKey","oauth","oauthName"?,"stored","ready"}.
ordered_json provider_status_json(const PiProviderStatus& status);

// 1 to 64 bytes of "a"-"z", "0"-"9" and "-".
bool is_provider_id(std::string_view id);

// The status run of `command` ("status").
Result<std::vector<PiProviderStatus>> run_status(SpawnOptions command,
                                                 std::chrono::milliseconds bound = kHelperRunBound);

// The logout run of `command` ("logout --provider <provider>"): the
// provider's readiness after signing out, if any.
Result<std::optional<PiReadiness>> run_disconnect(SpawnOptions command, std::string_view provider,
                                                  std::chrono::milliseconds bound = kHelperRunBound);

// The sentence of a failed logout run; nothing stands for no answer.
std::string describe_disconnect_failure(std::optional<std::string_view> reason);

// A helper child shared by a sign-in session, its watcher and its watchdogs.
struct SharedHelper {
  PoisonMutex lock;  // guards child
  ChildProcess child;
  explicit SharedHelper(ChildProcess c) : child(std::move(c)) {}
};

// The one interactive sign-in session of the process.
struct LoginSession {
  uint64_t number = 0;
  std::shared_ptr<SharedHelper> helper;
  int input = -1;  // our end of the helper's stdin (non-blocking), owned by the slot
};

struct LoginSlot {
  PoisonMutex lock;  // guards session; taken before NEXT_SESSION, never while a child's lock is held
  std::optional<LoginSession> session;
};
extern LoginSlot LOGIN;

// True while LOGIN holds a session, and when its lock is poisoned.
bool login_in_progress();

// The command inspect_pi_providers: the context here, the status run on
// `blocking_pool`.
Result<std::vector<PiProviderStatus>> inspect_pi_providers(const FolderResolver& app_data, TaskPool& blocking_pool,
                                                           std::chrono::milliseconds bound = kHelperRunBound);

// The same, but the list of an earlier call is given again while the status
// command line is the same and Pi, the helper, its pin and Pi's agent
// "auth.json", "models.json" and "settings.json" are unchanged (the context
// is still built and verified at every call). A sign-in or sign-out
// rewrites "auth.json", so its next status runs the helper again. The list
// is also stored in the application-data folder ("pi-provider-status.json")
// with a digest of the command and of those files' identities, so the first
// call of a later process gives it while they are unchanged.
Result<std::vector<PiProviderStatus>> inspect_kept_pi_providers(const FolderResolver& app_data, TaskPool& blocking_pool,
                                                                std::chrono::milliseconds bound = kHelperRunBound);

// Forgets the kept provider list.
void forget_kept_pi_providers();

// The command disconnect_pi_provider: the id checked, refused while a
// sign-in runs, then the logout run on `blocking_pool`.
Result<std::optional<PiReadiness>> disconnect_pi_provider(const FolderResolver& app_data, TaskPool& blocking_pool,
                                                          std::string_view provider,
                                                          std::chrono::milliseconds bound = kHelperRunBound);

}  // namespace quillmar
