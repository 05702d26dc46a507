/*
 * Fetches a block of context from the host for one turn and puts it in a file that lasts as long
 * as the turn's guard. prepare_turn readies the folder, picks a file name and calls deliver, which
 * checks the key, asks the host, validates the answer and writes the file; a failure on the way
 * becomes a notice and the turn goes on. When the guard is released it deletes the file and, if a
 * compaction marker lies beside it, calls forget for the session. The sessions already told about
 * a missing key are shared by the whole process behind a mutex. context_extension is separate from
 * this path and checks the script against a recorded digest.
 */
#include "solvan_context/solvan_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>

#include "home_state/home_state.h"
#include "openrouter_key/key_store.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/poison_mutex.h"
#include "support/random.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar::solvan_context {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWithout = "This turn went without Solvan's context: ";
// These bound how much is read into memory: 1 MiB for the receipt and 64 MiB for the script. Going
// over either ends in the same error as a missing runtime.
constexpr uint64_t kMaxReceiptBytes = 1 << 20;
constexpr uint64_t kMaxExtensionBytes = 64ull << 20;

std::string without(std::string_view reason) { return std::string(kWithout) + std::string(reason); }

// The Pi sessions already told that no key is kept. Only grows.
struct ToldNoKey {
  PoisonMutex mutex;
  std::set<std::string> sessions;  // guarded by mutex
};

// Allocated once and never deleted, so no destructor runs at process exit while another thread may
// still be using the set.
ToldNoKey& told_no_key() {
  static ToldNoKey* told = new ToldNoKey;
  return *told;
}

// "solvan-context" in `state_dir`, created when missing and set to 0700;
// the system's error text or "it is not a folder".
Result<fs::path> prepare_folder(const fs::path& state_dir) {
  fs::path folder = state_dir / kContextFolder;
  struct stat st;
  // lstat does not follow links, so a symbolic link in the folder's place fails the S_ISDIR test
  // below even when it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(system_text(errno));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    // st is still unfilled after the ENOENT case, so it is read again to describe what now stands
    // at the path.
    if (::lstat(folder.c_str(), &st) != 0) return fail(system_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder");
  // Done on each call, not just after creation: a folder that already existed with a wider mode is
  // narrowed, and the umask has no say in the result.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(system_text(errno));
  return folder;
}

// Accepts one or more of a-z, 0-9 and "-", so "ada-2" passes and "Ada" does not. A refused persona
// is dropped without failing the delivery.
bool valid_persona(const std::string& persona) {
  if (persona.empty()) return false;
  for (char c : persona) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool blank(std::string_view text) { return !is_valid_utf8(text) ? false : is_blank(text); }

// With all defaults it means there is nothing to tell the user, which is also what a "nothing"
// answer returns.
struct Prepared {
  std::optional<std::string> notice;
  std::optional<std::string> persona;
  bool no_key = false;
};

// Steps after the file name is chosen: the key, the host call, the write.
Prepared deliver(solvan_host_bridge::HostAccess host, const Result<std::optional<std::string>>& key,
                 const fs::path& file, const std::string& session_id, const std::string& prompt,
                 const std::string& journey_id) {
  // An unreadable key is kept apart from an absent one: no_key stays false, so this notice is not
  // limited to once per session.
  if (!key) return {without("the OpenRouter key could not be read (" + key.error() + ")."), {}, false};
  if (!key->has_value() || is_blank(**key)) return {std::string(kNoKeyNotice), {}, true};

  ordered_json params = {{"apiKey", **key},
                         {"request", {{"journeyId", journey_id}, {"prompt", prompt}, {"sessionId", session_id}}}};
  Result<ordered_json> answer = solvan_host_bridge::request(host, "deliverSolvanContext", params);
  if (!answer) return {without(answer.error()), {}, false};

  const std::string unreadable = without("the Solvan host's answer could not be read.");
  if (!answer->is_object()) return {unreadable, {}, false};
  std::optional<std::string> persona;
  if (auto it = answer->find("persona"); it != answer->end() && it->is_string()) {
    std::string named = it->get<std::string>();
    if (valid_persona(named)) persona = std::move(named);
  }
  auto kind = answer->find("kind");
  if (kind == answer->end() || !kind->is_string()) return {unreadable, {}, false};
  const std::string& kind_text = kind->get_ref<const std::string&>();
  // No file is written in this case, although TurnContext still carries the path, and a persona in
  // the answer is dropped.
  if (kind_text == "nothing") return {};
  // "delta" and "full" are handled alike from here on; the block is written just as it came.
  if (kind_text != "delta" && kind_text != "full") return {unreadable, {}, false};
  auto block = answer->find("block");
  if (block == answer->end() || !block->is_string() || blank(block->get_ref<const std::string&>())) {
    return {unreadable, {}, false};
  }
  const std::string& bytes = block->get_ref<const std::string&>();
  // The limit counts bytes, and a block of exactly 1048576 still passes. The number is spelled out
  // in the sentence, so it must change together with kMaxBlockBytes.
  if (bytes.size() > kMaxBlockBytes) return {without("the block exceeded 1048576 bytes."), {}, false};
  // The path is unlinked after a failed write, so that a partly written block does not stay behind
  // for the turn to pick up.
  if (Status written = write_owner_only(file, bytes); !written) {
    ::unlink(file.c_str());
    return {without("it could not be written (" + written.error() + ")."), {}, false};
  }
  return {{}, std::move(persona), false};
}

}  // namespace

TurnContextGuard::TurnContextGuard(SolvanHostState& host, BoundHome home, std::string session_id,
                                   std::optional<fs::path> file)
    : host_(&host), home_(std::move(home)), session_id_(std::move(session_id)), file_(std::move(file)) {}

TurnContextGuard::TurnContextGuard(TurnContextGuard&& other) noexcept
    : host_(other.host_),
      home_(std::move(other.home_)),
      session_id_(std::move(other.session_id_)),
      file_(std::move(other.file_)) {
  // A moved-from optional still has a value, a path in an unspecified state. Without the reset the
  // old guard's destructor would go on to run the clean-up as well.
  other.file_.reset();
}

TurnContextGuard::~TurnContextGuard() { release(); }

void TurnContextGuard::release() {
  // The member is emptied before any work, so a second call, or the destructor after an explicit
  // release, returns at the check below.
  std::optional<fs::path> file = std::move(file_);
  file_.reset();
  if (!file) return;
  fs::path marker = *file;
  // += appends to the file name without a separator: "turn-0a.md" becomes "turn-0a.md.compacted",
  // whereas / would name a child of the file.
  marker += kCompactedSuffix;
  struct stat st;
  // The marker has to be looked for before it is unlinked, because its presence decides whether
  // the host is told to forget the session.
  bool compacted = ::lstat(marker.c_str(), &st) == 0;
  ::unlink(file->c_str());
  ::unlink(marker.c_str());
  if (compacted) (void)forget({*host_, home_}, session_id_);
}

TurnContext prepare_turn(solvan_host_bridge::HostAccess host, const openrouter_key::KeyPlace& key_place,
                         const std::string& session_id, const std::string& prompt, const std::string& journey_id) {
  const Result<fs::path> state_dir = host.home.state_dir();
  Result<std::optional<std::string>> key = openrouter_key::kept_key(key_place);

  std::optional<fs::path> file;
  Prepared prepared;
  // Both arms of the conditional need one type, so the failure of state_dir is wrapped in a Result
  // of the folder's type.
  Result<fs::path> folder = state_dir ? prepare_folder(*state_dir) : Result<fs::path>(state_dir.failure());
  if (!folder) {
    prepared.notice = without("its folder could not be prepared (" + folder.error() + ").");
  } else {
    // Set before deliver runs, so the guard covers the path whatever deliver managed to do;
    // unlinking a file that was not written does no harm.
    file = *folder / turn_file_name();
    prepared = deliver(host, key, *file, session_id, prompt, journey_id);
  }

  if (prepared.notice && prepared.no_key) {
    ToldNoKey& told = told_no_key();
    PoisonMutex::Guard guard = told.mutex.lock();
    // insert reports false in second when the session is already in the set, and then the notice
    // is dropped while no_key stays true. If the mutex is poisoned the set is left alone and the
    // notice is given, so it may repeat but is not lost.
    if (!guard.poisoned() && !told.sessions.insert(session_id).second) prepared.notice.reset();
  }
  return TurnContext{file, std::move(prepared.notice), std::move(prepared.persona), prepared.no_key,
                     TurnContextGuard(host.state, host.home, session_id, file)};
}

Result<fs::path> context_extension(const fs::path& runtime_dir) {
  const Error missing = fail(std::string(kMissingHostRuntime));
  Result<std::string> receipt_text = read_bounded_file(runtime_dir / "pin-receipt.json", kMaxReceiptBytes);
  if (!receipt_text) return missing;
  Result<ordered_json> receipt = parse_strict_json(*receipt_text);
  if (!receipt) return missing;
  static const ordered_json::json_pointer pin("/solvanContext/sha256");
  // contains is asked first because at throws when the pointer leads nowhere, as in a receipt
  // without a solvanContext member.
  if (!receipt->contains(pin)) return missing;
  const ordered_json& digest = receipt->at(pin);
  if (!digest.is_string()) return missing;
  fs::path extension = runtime_dir / kContextExtension;
  Result<std::string> script = read_bounded_file(extension, kMaxExtensionBytes);
  // The digests are compared as text, so the receipt must spell its value exactly as sha256_hex
  // does, letter case included.
  if (!script || sha256_hex(*script) != digest.get_ref<const std::string&>()) return missing;
  return extension;
}

std::string persona_event_line(std::string_view journey_id, std::string_view persona) {
  ordered_json line = {{"journeyId", journey_id},
                       {"mode", "solvan"},
                       {"persona", persona},
                       {"schemaVersion", "0.1.0"},
                       {"type", "solvan_context"}};
  return write_compact(line) + "\n";
}

Status forget(solvan_host_bridge::HostAccess host, std::string_view session_id) {
  ordered_json params = {{"request", {{"sessionId", session_id}}}};
  Result<ordered_json> answer = solvan_host_bridge::request(host, "forgetSolvanContext", params);
  if (!answer) return answer.failure();
  return {};
}

Status write_owner_only(const fs::path& path, std::string_view bytes) {
  NewFileOptions options;
  options.mode = 0600;
  options.exact_mode = 0600;
  // Should the random name already be taken, the write fails and the turn gets a notice, instead
  // of another turn's file being overwritten.
  options.existing = ExistingEntry::Refuse;
  if (Status written = write_new_file(path, bytes, options); !written) return fail(system_text(written.failure()));
  return {};
}

// Random names keep turns that run at the same time in separate files, so the guard of one does
// not delete the context of another.
std::string turn_file_name() { return "turn-" + random_hex(12) + ".md"; }

}  // namespace quillmar::solvan_context
