/*
 * Runs a Node helper script as a short-lived child to list providers or sign one out, and turns
 * its JSON result line into typed values or an error sentence. A command first builds a
 * PiAuthContext, which checks the script against its pinned hash; helper_command then forms the
 * command and run_once starts it under a deadline. run_status and run_disconnect interpret the
 * outcome. inspect_kept_pi_providers puts a list in memory and one on disk in front of the status
 * run, both tied to the input files. A disconnect is refused while the shared LOGIN slot holds a
 * session.
 */
#include "pi_auth/pi_auth.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>

#include "pi_toolchain/pin_receipt.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/await_task.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/kept_result.h"
#include "support/unicode.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace quillmar {

LoginSlot LOGIN;

namespace {

constexpr uint64_t kMaxHelperScriptBytes = 16 << 20;
constexpr size_t kMaxOutputBytes = 1 << 20;
// A helper's exit is noticed up to about this much late.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

Error missing() { return fail(std::string(kMissingHostRuntime)); }

// True when `text` is a JSON string of 1 to `max` bytes.
const std::string* bounded_text(const ordered_json& object, std::string_view key, size_t max) {
  // The result points into `object` and is valid only while that object lives unchanged. A
  // missing, empty or overlong text gives null.
  const std::string* text = json_text_member(object, key);
  return text && !text->empty() && text->size() <= max ? text : nullptr;
}

// Reads at most kMaxOutputBytes from `fd`, then closes it: from then on the
// helper's writes fail. Bytes that are not UTF-8 give the empty text.
std::string read_output(int fd) {
  // Owns the descriptor from here, so it is closed even if append throws.
  UniqueFd owner(fd);
  std::string out;
  char buffer[8192];
  while (out.size() < kMaxOutputBytes) {
    // Shrinks the last read so that the total never passes the limit: with 1048000 bytes held, at
    // most 576 more are asked for.
    const size_t want = std::min(sizeof buffer, kMaxOutputBytes - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    // End of output and a read error both end the loop, and what was read so far is still used.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  owner.reset();
  return is_valid_utf8(out) ? out : std::string();
}

// The first line holding "event" (the seven characters with their quotes),
// without its "\r\n" or "\n"; empty when no line does.
std::string result_line(std::string_view output) {
  for (std::string_view rest = output; !rest.empty();) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // Only a "\r" directly before a newline is dropped; a last line without a newline keeps its
    // "\r".
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // This is a plain text search, not a parse. A log line that happens to contain the quoted word
    // is taken too, and is rejected later when it does not parse as the expected object.
    if (line.find("\"event\"") != std::string_view::npos) return std::string(line);
  }
  return {};
}

// Only a parsed "failed" event becomes a Failure. A line that does not parse stays a Line, and
// result_object turns it down later. A missing, empty or overlong reason becomes the empty text,
// which describe_disconnect_failure answers with its general sentence.
HelperOutcome outcome_of(std::string line) {
  Result<ordered_json> parsed = parse_strict_json(line);
  if (parsed && json_text_equals(*parsed, "event", "failed")) {
    const std::string* reason = bounded_text(*parsed, "reason", 40);
    return {HelperOutcome::Kind::Failure, reason ? *reason : std::string()};
  }
  return {HelperOutcome::Kind::Line, std::move(line)};
}

// The trimmed result line as a JSON object whose "event" is `event`.
std::optional<ordered_json> result_object(const std::string& line, std::string_view event) {
  Result<ordered_json> parsed = parse_strict_json(trim_white_space(line));
  if (!parsed || !json_text_equals(*parsed, "event", event)) return std::nullopt;
  return std::move(*parsed);
}

// Reads entries both from the helper's output and from the stored file, so both pass the same
// checks. Only a bad id drops the entry; a bad name falls back to the id, a bad flag to false and
// a bad "ready" to nothing.
std::optional<PiProviderStatus> provider_entry(const ordered_json& entry) {
  const std::string* id = json_text_member(entry, "id");
  if (!id || !is_provider_id(*id)) return std::nullopt;
  PiProviderStatus status;
  status.id = *id;
  const std::string* name = bounded_text(entry, "name", 120);
  status.name = name ? *name : *id;
  auto flag = [&](std::string_view key) {
    const ordered_json* value = json_member(entry, key);
    // Only the JSON value true counts; the text "true" or the number 1 reads as false.
    return value && value->is_boolean() && value->get<bool>();
  };
  status.api_key = flag("apiKey");
  status.oauth = flag("oauth");
  if (const std::string* oauth_name = bounded_text(entry, "oauthName", 120)) status.oauth_name = *oauth_name;
  status.stored = flag("stored");
  if (const ordered_json* ready = json_member(entry, "ready")) status.ready = readiness_from(*ready);
  return status;
}

}  // namespace

bool is_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Spelled-out ranges do not depend on the locale. "my-host2" passes, while "My_host" fails on
    // its first letter.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<PiAuthContext> pi_auth_context_at(const std::filesystem::path& app_data,
                                         const std::filesystem::path& host_runtime, FileIdentities* inputs) {
  Result<AppPi> pi = resolve_app_pi(app_data, host_runtime, inputs);
  if (!pi) return pi.failure();
  // Noted before the two files are read below, so that a change made during or after the reading
  // can show up in a later comparison.
  if (inputs) {
    inputs->note(host_runtime / kPinReceiptFile);
    inputs->note(host_runtime / kPiAuthScript);
  }

  Result<ordered_json> receipt = read_pin_receipt(host_runtime);
  // Each failure around the receipt, the pin or the script ends in the same missing-runtime
  // sentence, and the particular cause is dropped.
  if (!receipt) return missing();
  Result<std::string> pin = pin_string(*receipt, "/piAuth/sha256");
  if (!pin) return missing();
  const std::filesystem::path helper = host_runtime / kPiAuthScript;
  Result<std::string> script = read_bounded_file(helper, kMaxHelperScriptBytes);
  // Hashes the whole script as read, so an unreadable, oversized or altered helper stops here,
  // before a command is built from it.
  if (!script || sha256_hex(*script) != *pin) return missing();

  const char* home = std::getenv("HOME");
  // Only an unset HOME fails; an empty one is passed on as it is.
  if (home == nullptr) return fail("Could not resolve your home folder.");
  return PiAuthContext{std::move(*pi), helper, home, app_data};
}

Result<PiAuthContext> pi_auth_context(const FolderResolver& app_data, FileIdentities* inputs) {
  Result<std::filesystem::path> folder = app_data();
  if (!folder) return reworded(folder.failure(), "Could not resolve app data directory: " + folder.error());
  Result<std::filesystem::path> host_runtime = current_runtime_dir();
  if (!host_runtime) return host_runtime.failure();
  return pi_auth_context_at(*folder, *host_runtime, inputs);
}

SpawnOptions helper_command(const PiAuthContext& context, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.argv = {context.pi.node.string(), context.helper.string()};
  // For {"status"} the full command is node, the helper, "status", "--pi" and the package folder.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.argv.push_back("--pi");
  options.argv.push_back(context.pi.package_dir.string());
  const std::filesystem::path bin = context.pi.node.parent_path();
  // A node at "/opt/x/bin/node" gives the PATH "/opt/x/bin". A bare "node" has no parent folder,
  // so "/usr/bin" stands in.
  options.environment = {{"HOME", context.home}, {"PATH", bin.empty() ? "/usr/bin" : bin.string()}};
  options.working_folder = context.app_data;
  return options;
}

HelperOutcome run_once(SpawnOptions command, std::chrono::milliseconds bound) {
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  // Taken before the spawn, so the time needed to start the helper counts against the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  Result<ChildProcess> started = spawn(command);
  // A default HelperOutcome is NoAnswer with empty text.
  if (!started) return {};
  ChildProcess child = std::move(*started);

  // The reader owns the pipe; after a kill it ends by itself once the pipe
  // closes.
  auto text = std::make_shared<std::promise<std::string>>();
  // The reader thread shares ownership of the promise, so it can still set the value after this
  // call has given up and returned.
  std::future<std::string> output = text->get_future();
  const int fd = child.take_stdout_fd();
  try {
    // Reading has to run beside the polling loop below: a helper that fills the pipe would
    // otherwise block in its write and never exit.
    std::thread([fd, text] {
      try {
        text->set_value(read_output(fd));
      } catch (...) {
        // An exception leaving a detached thread would end the process. The empty text also makes
        // the future ready at once, so the caller need not wait for the deadline.
        text->set_value({});
      }
    }).detach();
  } catch (...) {
    ::close(fd);
    // The thread never started, so read_output did not take the descriptor and it had to be closed
    // here.
    throw;
  }

  // The helper's exit, then its output, each within the same deadline; past
  // it the helper's whole group is killed (a grandchild holding the output
  // open among them) and the helper reaped.
  bool exited = false;
  for (;;) {
    // Polled before the clock is checked, so a helper that exited during the last sleep still
    // counts as finished.
    if (child.try_wait()) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // Even when the deadline has just passed, wait_until reports ready if the text is already there.
  if (exited && output.wait_until(deadline) == std::future_status::ready) {
    return outcome_of(result_line(output.get()));
  }
  (void)child.kill_group(SIGKILL);
  // Comes after the kill, since waiting on a helper that is still running could go far past the
  // bound.
  child.wait();
  return {};
}

std::optional<PiReadiness> readiness_from(const ordered_json& value) {
  const std::string* type = json_text_member(value, "type");
  // An unknown type voids the whole readiness, while an empty or overlong source is merely left
  // out.
  if (!type || (*type != "oauth" && *type != "api_key")) return std::nullopt;
  PiReadiness ready{*type, std::nullopt};
  if (const std::string* source = bounded_text(value, "source", 200)) ready.source = *source;
  return ready;
}

ordered_json ready_json(const std::optional<PiReadiness>& ready) {
  // Converts to JSON null, so the caller's "ready" member is present even without a readiness.
  if (!ready) return nullptr;
  ordered_json out = {{"type", ready->type}};
  if (ready->source) out["source"] = *ready->source;
  return out;
}

// provider_entry reads these same member names back from the stored file, so a name changed here
// must change there too.
ordered_json provider_status_json(const PiProviderStatus& status) {
  ordered_json out = {{"id", status.id}, {"name", status.name}, {"apiKey", status.api_key}, {"oauth", status.oauth}};
  if (status.oauth_name) out["oauthName"] = *status.oauth_name;
  out["stored"] = status.stored;
  out["ready"] = ready_json(status.ready);
  return out;
}

Result<std::vector<PiProviderStatus>> run_status(SpawnOptions command, std::chrono::milliseconds bound) {
  HelperOutcome outcome = run_once(std::move(command), bound);
  if (outcome.kind == HelperOutcome::Kind::NoAnswer) return fail("Pi did not report its providers in time. Try again.");
  if (outcome.kind == HelperOutcome::Kind::Failure) {
    return fail("Pi could not report its providers. Try again; if it fails again, reinstall Pi from the setup screen.");
  }
  std::optional<ordered_json> line = result_object(outcome.text, "status");
  // Points into `line`, which must therefore outlive the loop below.
  const ordered_json* providers = line ? json_member(*line, "providers") : nullptr;
  if (!providers || !providers->is_array()) return fail("Pi's provider status could not be read.");
  std::vector<PiProviderStatus> list;
  for (const ordered_json& entry : *providers) {
    // A malformed entry is skipped without failing the run, so an empty list can be a successful
    // result.
    if (std::optional<PiProviderStatus> status = provider_entry(entry)) list.push_back(std::move(*status));
  }
  return list;
}

Result<std::optional<PiReadiness>> run_disconnect(SpawnOptions command, std::string_view provider,
                                                  std::chrono::milliseconds bound) {
  HelperOutcome outcome = run_once(std::move(command), bound);
  if (outcome.kind == HelperOutcome::Kind::NoAnswer) return fail(describe_disconnect_failure(std::nullopt));
  if (outcome.kind == HelperOutcome::Kind::Failure) return fail(describe_disconnect_failure(outcome.text));
  std::optional<ordered_json> line = result_object(outcome.text, "disconnected");
  // An answer that names another provider is treated as a failure.
  if (!line || !json_text_equals(*line, "provider", provider)) {
    return fail("Pi could not disconnect this provider. Try again.");
  }
  const ordered_json* ready = json_member(*line, "ready");
  // A missing or unusable "ready" still means success: the provider is signed out and nothing else
  // makes it usable.
  return ready ? readiness_from(*ready) : std::nullopt;
}

std::string describe_disconnect_failure(std::optional<std::string_view> reason) {
  // No reason at all means no answer came. An empty reason means the helper failed without a
  // usable one, and falls through to the last sentence.
  if (!reason) return "Pi did not answer in time. Try again.";
  if (*reason == "usage" || *reason == "pi_unavailable") {
    return "Pi is not installed correctly. Reinstall it from the setup screen.";
  }
  if (*reason == "not_stored") {
    return "Pi holds no sign-in for this provider; it is connected through your environment, outside Quillmar.";
  }
  if (*reason == "unknown_provider") return std::string(kUnknownProvider);
  return "Pi could not disconnect this provider. Try again.";
}

bool login_in_progress() {
  PoisonMutex::Guard guard = LOGIN.lock.lock();
  // A poisoned lock counts as a sign-in in progress, so disconnect_pi_provider refuses in that
  // state as well.
  return guard.poisoned() || LOGIN.session.has_value();
}

Result<std::vector<PiProviderStatus>> inspect_pi_providers(const FolderResolver& app_data, TaskPool& blocking_pool,
                                                           std::chrono::milliseconds bound) {
  Result<PiAuthContext> context = pi_auth_context(app_data);
  if (!context) return context.failure();
  // The command is built before the task starts and captured by value, so the task does not refer
  // to `context`.
  return await_task<std::vector<PiProviderStatus>>(
      blocking_pool, [command = helper_command(*context, {"status"}), bound] { return run_status(command, bound); },
      "Pi's provider status stopped: ");
}

namespace {

// What must be equal for a kept list to be used again. The time bound is not part of it, so calls
// with different bounds share one list.
struct StatusCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
  std::filesystem::path working_folder;
  friend bool operator==(const StatusCommand&, const StatusCommand&) = default;
};

KeptResult<StatusCommand, std::vector<PiProviderStatus>>& kept_providers() {
  static KeptResult<StatusCommand, std::vector<PiProviderStatus>> kept;
  return kept;
}

}  // namespace

namespace {

constexpr const char* kStoredStatusFile = "pi-provider-status.json";
constexpr uint64_t kMaxStoredStatusBytes = 1 << 20;

// The status command and the identities of everything it depends on, as one
// digest: equal digests, also in another process, mean an equal status run.
std::string status_fingerprint(const StatusCommand& key, const FileIdentities& inputs) {
  std::string text;
  // The zero byte after each argument marks its end: without it {"ab", "c"} and {"a", "bc"} would
  // give the same text.
  for (const std::string& arg : key.argv) text += arg + '\0';
  text += '\n';
  // The map iterates in name order, so the digest does not depend on the order in which the
  // variables were listed.
  for (const auto& [name, value] : key.environment) text += name + '=' + value + '\0';
  text += '\n' + key.working_folder.native() + '\n' + inputs.fingerprint();
  return sha256_hex(text);
}

// The list stored under `fingerprint` in the application-data folder.
std::optional<std::vector<PiProviderStatus>> stored_status(const std::filesystem::path& app_data,
                                                           const std::string& fingerprint) {
  Result<std::string> text = read_bounded_file(app_data / kStoredStatusFile, kMaxStoredStatusBytes);
  // Every failure in here gives nothing, which makes the caller run the helper instead.
  if (!text) return std::nullopt;
  Result<ordered_json> document = parse_strict_json(*text);
  if (!document || !json_text_equals(*document, "fingerprint", fingerprint)) return std::nullopt;
  const ordered_json* providers = json_member(*document, "providers");
  if (!providers || !providers->is_array()) return std::nullopt;
  std::vector<PiProviderStatus> list;
  for (const ordered_json& entry : *providers) {
    if (std::optional<PiProviderStatus> status = provider_entry(entry)) list.push_back(std::move(*status));
  }
  return list;
}

// Stores `list` for the next process; a failure only leaves the store as it was.
void store_status(const std::filesystem::path& app_data, const std::string& fingerprint,
                  const std::vector<PiProviderStatus>& list) {
  // Made an array explicitly, because an empty list must be written as [] and not null, which
  // stored_status would reject.
  ordered_json providers = ordered_json::array();
  for (const PiProviderStatus& status : list) providers.push_back(provider_status_json(status));
  const ordered_json document = {{"fingerprint", fingerprint}, {"providers", std::move(providers)}};
  ReplaceOptions options;
  // The process id keeps two running processes from sharing one staging file.
  options.temporary = app_data / (std::string(kStoredStatusFile) + "." + std::to_string(::getpid()) + ".staging");
  // Losing the file in a crash costs only one more status run.
  options.sync_folder = false;
  options.mode = 0600;
  (void)replace_file(app_data / kStoredStatusFile, document.dump(), options);
}

}  // namespace

Result<std::vector<PiProviderStatus>> inspect_kept_pi_providers(const FolderResolver& app_data, TaskPool& blocking_pool,
                                                                std::chrono::milliseconds bound) {
  FileIdentities inputs;
  Result<PiAuthContext> context = pi_auth_context(app_data, &inputs);
  if (!context) return context.failure();
  SpawnOptions command = helper_command(*context, {"status"});
  // The helper sees HOME alone, so Pi's agent folder is HOME's.
  const std::filesystem::path agent = std::filesystem::path(context->home) / ".pi" / "agent";
  // Noted before the helper starts, so a sign-in or settings change made during its run is caught
  // by the check after it.
  for (const char* name : {"auth.json", "models.json", "settings.json"}) inputs.note(agent / name);
  StatusCommand key{command.argv, command.environment, command.working_folder};
  if (std::optional<std::vector<PiProviderStatus>> kept = kept_providers().find(key)) return std::move(*kept);

  const std::string fingerprint = status_fingerprint(key, inputs);
  // The digest was made from the noted identities, so the stored list is consulted only while the
  // files still match them.
  if (inputs.unchanged()) {
    if (std::optional<std::vector<PiProviderStatus>> stored = stored_status(context->app_data, fingerprint)) {
      // The list is copied because it is also returned; `key` and `inputs` are moved, which is
      // fine as this branch returns.
      kept_providers().keep(std::move(key), std::move(inputs), *stored);
      return std::move(*stored);
    }
  }
  Result<std::vector<PiProviderStatus>> list = await_task<std::vector<PiProviderStatus>>(
      blocking_pool, [command, bound] { return run_status(command, bound); }, "Pi's provider status stopped: ");
  // If an input changed while the helper ran, the caller still gets the list, but it is not kept
  // under identities it may not belong to.
  if (list && inputs.settled() && inputs.unchanged()) {
    store_status(context->app_data, fingerprint, *list);
    kept_providers().keep(std::move(key), std::move(inputs), *list);
  }
  return list;
}

// Clears the list in memory but does not delete the stored file, so the next call can still answer
// from there if the digest matches.
void forget_kept_pi_providers() { kept_providers().forget(); }

Result<std::optional<PiReadiness>> disconnect_pi_provider(const FolderResolver& app_data, TaskPool& blocking_pool,
                                                          std::string_view provider, std::chrono::milliseconds bound) {
  // Checked first, because the id becomes an argument of the helper's command line.
  if (!is_provider_id(provider)) return fail(std::string(kUnknownProvider));
  if (login_in_progress()) return fail(std::string(kLoginInProgress));
  Result<PiAuthContext> context = pi_auth_context(app_data);
  if (!context) return context.failure();
  // The provider is copied into strings, so the task does not rely on the caller's buffer. For
  // "abc" the helper gets "logout", "--provider", "abc", then "--pi" and the package folder.
  return await_task<std::optional<PiReadiness>>(
      blocking_pool,
      [command = helper_command(*context, {"logout", "--provider", std::string(provider)}), id = std::string(provider),
       bound] { return run_disconnect(command, id, bound); },
      "Disconnecting stopped: ");
}

}  // namespace quillmar
