// The Solvan context of one Pi turn: the block the host delivers for the
// turn's Pi session, written to an owner-only file of this turn alone in
// "solvan-context" of the per-home state folder, handed to Pi through
// SOLVAN_DESKTOP_CONTEXT_FILE and the context extension, and removed by the
// turn's guard. The context is never a condition of the turn: every failure
// becomes a one-line notice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "openrouter_key/key_store.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/result.h"

namespace quillmar::solvan_context {

inline constexpr const char* kContextFolder = "solvan-context";
inline constexpr const char* kContextExtension = "solvan-context.mjs";
inline constexpr const char* kCompactedSuffix = ".compacted";
inline constexpr uint64_t kMaxBlockBytes = 1048576;
inline constexpr std::string_view kNoKeyNotice =
    "Solvan's context is off in this Conversation: no OpenRouter key is kept. Add one in Settings \u203a "
    "Connections.";

// Lives as long as the turn. Dropping it removes the turn's context file
// and its compaction marker and, when the marker existed (Pi compacted the
// session during the turn), tells the host to forget what it delivered to
// the session. The clean-up runs at most once; a moved-from guard holds no
// file and does nothing.
class TurnContextGuard {
 public:
  // `host` outlives the guard; `home` is the turn's view of the bound home.
  TurnContextGuard(SolvanHostState& host, BoundHome home, std::string session_id,
                   std::optional<std::filesystem::path> file);
  TurnContextGuard(TurnContextGuard&& other) noexcept;
  TurnContextGuard& operator=(TurnContextGuard&&) = delete;
  TurnContextGuard(const TurnContextGuard&) = delete;
  TurnContextGuard& operator=(const TurnContextGuard&) = delete;
  ~TurnContextGuard();

  // The clean-up, now; later drops do nothing.
  void release();

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  SolvanHostState* host_;
  BoundHome home_;
  std::string session_id_;
  std::optional<std::filesystem::path> file_;
};

struct TurnContext {
  // The turn's context file path; absent only when the folder could not be
  // prepared. Present does not mean written.
  std::optional<std::filesystem::path> file;
  // One sentence for the turn's output; absent when the context was
  // delivered, the host had nothing to add, or the session was already told
  // that no key is kept.
  std::optional<std::string> notice;
  // The persona the host named for the delivered context.
  std::optional<std::string> persona;
  // The turn goes without context for want of a key.
  bool no_key = false;
  TurnContextGuard guard;
};

// Prepares the turn of Pi session `session_id` in Journey `journey_id`:
// asks the host for the block ("deliverSolvanContext", blocking for the
// call) and writes it. Never fails; the no-key notice is given once per Pi
// session for the life of the process.
TurnContext prepare_turn(solvan_host_bridge::HostAccess host, const openrouter_key::KeyPlace& key,
                         const std::string& session_id, const std::string& prompt, const std::string& journey_id);

// "solvan-context.mjs" of the host runtime folder `runtime_dir` once its
// SHA-256 equals "/solvanContext/sha256" of the folder's "pin-receipt.json";
// otherwise kMissingHostRuntime.
Result<std::filesystem::path> context_extension(const std::filesystem::path& runtime_dir);

// {"journeyId","mode":"solvan","persona","schemaVersion":"0.1.0",
// "type":"solvan_context"} compact, with a newline.
std::string persona_event_line(std::string_view journey_id, std::string_view persona);

// Sends "forgetSolvanContext" for `session_id` to the bound home; the
// answer's value is ignored. Fails with request()'s sentence.
Status forget(solvan_host_bridge::HostAccess host, std::string_view session_id);

// Creates `path` new (failing when anything is there) with mode 0600, writes
// all of `bytes`, flushes them to the disk and closes it. Fails with the
// system's error text.
Status write_owner_only(const std::filesystem::path& path, std::string_view bytes);

// "turn-" + 24 lower-case hex digits + ".md", from 12 random bytes.
std::string turn_file_name();

}  // namespace quillmar::solvan_context
