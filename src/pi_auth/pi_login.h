// The interactive provider sign-in: one session at a time in LOGIN, run by
// the helper's "login" mode as a long-lived child that speaks JSON lines.
// Each accepted helper line becomes a PiLoginEvent for the page; answers and
// the cancel go back as lines on the helper's input. Answer values are
// secrets: they go to the helper's input and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi_auth/pi_auth.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/json.h"
#include "support/poison_mutex.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kLoginEventName = "pi-login-event";
inline constexpr const char* kDeviceIdFile = "pi-device-id";
inline constexpr std::string_view kLoginEnded = "That sign-in has ended.";

struct PiLoginOption {
  std::string id;
  std::string label;
  friend bool operator==(const PiLoginOption&, const PiLoginOption&) = default;
};

// One event of a sign-in session; which members count depends on `kind`.
struct PiLoginEvent {
  enum class Kind { Select, Prompt, PromptClosed, AuthUrl, DeviceCode, Note, Done, Failed };
  Kind kind = Kind::Failed;
  uint64_t session = 0;
  std::string id;                           // select, prompt, promptClosed
  std::string message;                      // select, prompt, note, failed
  std::vector<PiLoginOption> options;       // select
  std::string prompt;                       // prompt: "text", "secret" or "manual_code"
  std::optional<std::string> placeholder;   // prompt
  std::string url;                          // authUrl (normal form)
  std::optional<std::string> instructions;  // authUrl
  std::string user_code;                    // deviceCode
  std::string verification_uri;             // deviceCode (normal form)
  std::string provider;                     // done
  std::optional<PiReadiness> ready;         // done
};

// The payload of "pi-login-event": "kind" first, then the kind's members.
ordered_json login_event_json(const PiLoginEvent& event);

// The member `key` of `object` when it is a text of 1 to `bound` bytes.
std::optional<std::string> text(const ordered_json& object, std::string_view key, size_t bound);

// The normal form of an absolute https address with a host, or nothing.
std::optional<std::string> https_url(std::string_view text);

// The sentence of a failed sign-in.
std::string describe_login_failure(std::string_view reason, std::optional<std::string_view> detail);

// The event one helper line gives, if any.
std::optional<PiLoginEvent> login_event(uint64_t session, std::string_view line);

using LoginEmitter = std::function<void(const PiLoginEvent&)>;
// Opens an address in the user's browser; its failure is ignored.
using UrlOpener = std::function<void(const std::string&)>;

// The delays of a session; the commands use these defaults.
struct LoginTimings {
  std::chrono::milliseconds watchdog{900000};   // kill a helper this long after its start
  std::chrono::milliseconds cancel_kill{3000};  // kill it this long after a cancel
  std::chrono::milliseconds write_wait{2000};   // how long a line may wait for room in the pipe
};

// The counter of session numbers; taken only while LOGIN is held.
struct SessionCounter {
  PoisonMutex lock;
  uint64_t last = 0;
};
extern SessionCounter NEXT_SESSION;

// Starts the helper `command` as the one session: fills LOGIN, starts its
// watchdog and its watcher (which emits the events, opens each authUrl
// first, and empties the slot once the helper has exited). The number, or
// one sentence.
Result<uint64_t> start_login(SpawnOptions command, LoginEmitter emit, UrlOpener open, const LoginTimings& timings = {});

// Writes `value` as one compact JSON line to the session's helper, waiting
// at most `write_wait` for room.
Status send(uint64_t session, const ordered_json& value, std::chrono::milliseconds write_wait);

// {"answer":{"id","value"}} to the session: an id of 1 to 32 bytes, a value
// of at most 16384.
Status answer_login(uint64_t session, std::string_view prompt_id, std::string_view value,
                    const LoginTimings& timings = {});

// {"cancel":true} to the session, and its helper killed `cancel_kill` later
// unless it has exited; no effect for another session.
Status cancel_login(uint64_t session, const LoginTimings& timings = {});

// Kills `helper` after `delay` unless it has exited by then; returns at once.
void kill_after(std::shared_ptr<SharedHelper> helper, std::chrono::milliseconds delay);

// The command start_pi_login.
Result<uint64_t> start_pi_login(const FolderResolver& app_data, std::string_view provider, std::string_view login_type,
                                LoginEmitter emit, UrlOpener open, const LoginTimings& timings = {});

}  // namespace quillmar
