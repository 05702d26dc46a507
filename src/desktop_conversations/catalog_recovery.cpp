/*
 * Finishes Desktop Conversation creations, resets and deletions that stopped partway, and supplies
 * the shared steps for provisioning a generation, publishing the catalog and settling a pending
 * record. Loading a catalog first tries to take the Journey's lifecycle lease, recovers creation,
 * then reset, then deletion, and finally reads the catalog from disk. A recovery validates its
 * pending record, uses the record's phase to decide whether the outside effects must be made
 * again, and changes the catalog under the Journey's catalog stripe. The pending record is removed
 * last, so a failure at an earlier step leaves it for the next attempt.
 */
#include "desktop_conversations/catalog_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "conversation_authority/catalog.h"
#include "conversation_projection/projection_paths.h"
#include "desktop_conversations/pending_records.h"
#include "desktop_conversations/solvan_conversations.h"
#include "journey_ids/journey_ids.h"
#include "pi_session_file/pi_session_file.h"
#include "runtime_channel/runtime_profile.h"
#include "solvan_host_bridge/journey_calls.h"
#include "support/files.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// The four texts go by position: failed inspection, wrong kind of storage, failed read, malformed
// content. Swapping two of them still compiles but reports the wrong failure.
constexpr PendingRecordTexts kCreationTexts{"Could not inspect pending Desktop Conversation creation.",
                                            "Pending Desktop Conversation creation storage is invalid.",
                                            "Could not read pending Desktop Conversation creation.",
                                            "Pending Desktop Conversation creation is malformed."};
constexpr PendingRecordTexts kResetTexts{
    "Could not inspect pending Desktop Conversation reset.", "Pending Desktop Conversation reset storage is invalid.",
    "Could not read pending Desktop Conversation reset.", "Pending Desktop Conversation reset is malformed."};
constexpr PendingRecordTexts kDeletionTexts{
    "Could not inspect pending Desktop Conversation deletion.", kDeletionStorageInvalid,
    "Could not read pending Desktop Conversation deletion.", "Pending Desktop Conversation deletion is malformed."};

// An empty hook is skipped. Callers get here after the step's own call has succeeded, so a
// reported step has already taken effect.
void after(const DesktopLifecycleContext& context, std::string_view step) {
  if (context.hooks.after_step) context.hooks.after_step(step);
}

// Swaps the message but keeps kind, OS error and file step, so a caller can still branch on the
// cause beneath the Desktop Conversation wording.
Error with_text(std::string_view text, const Error& why) {
  return Error{std::string(text), why.kind, why.os_error, why.step};
}

// Members compared as JSON values; two missing members are equal.
bool same_member(const ordered_json& a, const ordered_json& b, std::string_view key) {
  const ordered_json* x = json_member(a, key);
  const ordered_json* y = json_member(b, key);
  // Reached with at least one null pointer, so the comparison is true just when both are null; a
  // member present on one side alone counts as a difference.
  if (x == nullptr || y == nullptr) return x == y;
  return json_values_equal(*x, *y);
}

// The first entry of the catalog with the record's conversation and thread.
const ordered_json* entry_of(const ordered_json& catalog, const ordered_json& record) {
  const ordered_json* entries = json_member(catalog, "entries");
  if (entries == nullptr || !entries->is_array()) return nullptr;
  for (const ordered_json& entry : *entries) {
    // Both ids must match. An entry that shares one id with the record is not taken as its
    // published form; CreationRecovery::publish refuses such a half match as a conflict.
    if (same_member(entry, record, "conversationId") && same_member(entry, record, "threadId")) return &entry;
  }
  return nullptr;
}

// The inspected data is dropped; success alone is the answer, namely that Solvan could inspect
// this conversation for the Journey.
Status inspect_solvan_conversation(const DesktopLifecycleContext& context, std::string_view journey_id,
                                   const std::string& conversation_id) {
  Result<ordered_json> inspected =
      run_solvan_conversation_catalog(context.host, "inspect", journey_id, {"--conversation-id", conversation_id});
  if (!inspected) return inspected.failure();
  return {};
}

}  // namespace

// The Pi session comes first because the Solvan conversation is ensured from its session file.
// Nothing is rolled back when a later step fails: the caller's pending record keeps the requested
// id and names, and a new attempt passes them in again.
Result<ProvisionedGeneration> provision_desktop_generation(const DesktopLifecycleContext& context,
                                                           std::string_view journey_id, std::string_view requested_id,
                                                           std::string_view pi_name, std::string_view solvan_name,
                                                           std::string_view diverged) {
  const Result<fs::path>& state = context.host.home.state_dir();
  if (!state) return state.failure();
  Result<PiSessionAuthority> session = provision_pi_session(
      context.host.home, requested_id, pi_name, *state / kDedicatedSessionsFolder, context.hooks.pi_time_limit);
  if (!session) return session.failure();
  after(context, kStepPiSessionMade);
  // Checked before Solvan is called, so no conversation gets tied to a session other than the one
  // the record reserved.
  if (session->session_id != requested_id) return fail(std::string(diverged));
  Result<std::string> conversation =
      solvan_host_bridge::ensure_conversation(context.host, session->session_file, journey_id, solvan_name);
  if (!conversation) return conversation.failure();
  after(context, kStepConversationMade);
  return ProvisionedGeneration{session->session_id, session->session_file, *conversation};
}

// Changes the record in memory; the caller still has to write it. Phase and ids are set together
// so that a stored "provisioned" record also carries the ids that the later steps read from it.
void mark_provisioned(ordered_json& record, const ProvisionedGeneration& made) {
  record["phase"] = "provisioned";
  record["piSessionId"] = made.pi_session_id;
  record["piSessionFile"] = made.pi_session_file;
  record["solvanConversationId"] = made.solvan_conversation_id;
}

// The guard is handed to the caller through `stripe` and outlives this call, on a failed load too.
// That lets the caller change the loaded catalog and write it back as one read-modify-write.
Result<ordered_json> load_catalog_under_stripe(const DesktopLifecycleContext& context, std::string_view journey_id,
                                               const fs::path& catalog_path,
                                               std::optional<PoisonMutex::Guard>& stripe) {
  // `stripe` should be empty on entry: the lock is taken before emplace destroys an older guard,
  // so a guard on the same stripe would still be held while locking.
  stripe.emplace(context.stripes.stripe(journey_id, kCatalogStripeKey).lock());
  if (stripe->poisoned()) return fail(std::string(kCatalogMutationUnavailable));
  return load_desktop_conversation_catalog_at(catalog_path, journey_id);
}

// Validation is handed the host, so callers run this before they take the catalog stripe. The
// entry is then built from the record and Journey id alone, which lets CreationRecovery::recover
// rebuild it later and compare it with the published one.
Result<ordered_json> provisioned_creation_entry(const DesktopLifecycleContext& context, const ordered_json& record,
                                                std::string_view journey_id) {
  if (Status provisioned = validate_provisioned_desktop_conversation_creation(context.host, record, journey_id);
      !provisioned) {
    return provisioned.failure();
  }
  return desktop_conversation_entry_from_creation(record, journey_id);
}

// The answer points into `catalog` and is valid while that object lives and its entries member is
// not replaced. One slot must be free: a catalog holding kCatalogMaxEntries entries is refused,
// one holding a single entry fewer passes.
Result<ordered_json*> entries_with_room(ordered_json& catalog, std::string_view full) {
  // The contains test comes first because operator[] on a missing key would add a null member to
  // the catalog.
  ordered_json* entries = catalog.contains("entries") ? &catalog["entries"] : nullptr;
  if (entries == nullptr || !entries->is_array()) return fail(std::string(kCatalogEntriesInvalid));
  if (entries->size() >= kCatalogMaxEntries) return fail(std::string(full));
  return entries;
}

// The caller must hold the catalog stripe from its load through this write; otherwise an edit made
// in between would be overwritten.
Status publish_catalog(const DesktopLifecycleContext& context, const fs::path& catalog_path,
                       const ordered_json& catalog, std::string_view full, std::string_view failure) {
  if (Status written = write_desktop_conversation_catalog_at(context.stripes, catalog_path, catalog); !written) {
    // A catalog too large to write is reported with the same `full` text that a caller may use for
    // too many entries; other failures keep their cause under `failure`.
    if (written.failure().kind == ErrorKind::TooLarge) return fail(std::string(full));
    return with_text(failure, written.failure());
  }
  after(context, kStepCatalogWritten);
  return {};
}

// Belongs after the catalog write, since the record is what a recovery continues from. If the
// removal fails, the catalog change stands, and the next recovery finds it published and has just
// this step left.
Status settle_pending_record(const DesktopLifecycleContext& context, const fs::path& path, std::string_view failure) {
  if (Status removed = remove_pending_record(path); !removed) return with_text(failure, removed.failure());
  after(context, kStepPendingRecordRemoved);
  return {};
}

// open_pending_record calls this before it loads the catalog, so a creation or reset record of
// another channel is refused while still on disk and before an outside effect is made for it.
Status check_record_runtime_channel(BoundHome& home, const ordered_json& record, std::string_view other_channel) {
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(home);
  if (!profile) return profile.failure();
  if (!json_text_equals(record, "runtimeChannel", channel_record_name(profile->channel))) {
    return fail(std::string(other_channel));
  }
  return {};
}

namespace {

// One kind of pending record as the recoveries read it.
struct PendingKind {
  // Plain function pointers let one open_pending_record serve both creations and resets; the
  // values are filled in by position at the two recover_pending calls.
  Result<fs::path> (*path)(BoundHome&, std::string_view);
  uint64_t max_bytes;
  PendingRecordTexts texts;
  Status (*validate)(const ordered_json&, std::string_view);
  // The failure text for a record of another channel. It is a view, so the text must outlive the
  // recovery, as the string literals passed in do.
  std::string_view other_channel;
};

// Keeps both paths beside the data so that later steps write and remove the very files that were
// read here.
struct OpenedRecord {
  fs::path path;
  fs::path catalog_path;
  ordered_json record;
  // Serves to tell whether the record was already published. It may be out of date by the time of
  // publishing, so publish works on a fresh load instead.
  ordered_json catalog;  // read without the stripe
};

// The record of `kind`, validated and of this build's channel, with the
// catalog as it stands; nothing when no record is there.
Result<std::optional<OpenedRecord>> open_pending_record(const DesktopLifecycleContext& context,
                                                        std::string_view journey_id, const PendingKind& kind) {
  Result<fs::path> path = kind.path(context.host.home, journey_id);
  if (!path) return path.failure();
  Result<std::optional<ordered_json>> read = read_pending_record(*path, kind.max_bytes, kind.texts);
  if (!read) return read.failure();
  // Having no record is not an error: the empty answer passes up through recover_pending, and
  // neither channel nor catalog is looked at.
  if (!read->has_value()) return std::optional<OpenedRecord>();
  // Must precede the recovery steps: they dereference members such as requestedPiSessionId and
  // nextGeneration without testing for null.
  if (Status valid = kind.validate(**read, journey_id); !valid) return valid.failure();
  if (Status channel = check_record_runtime_channel(context.host.home, **read, kind.other_channel); !channel) {
    return channel.failure();
  }
  Result<fs::path> catalog_path = desktop_conversation_catalog_path(context.host.home, journey_id);
  if (!catalog_path) return catalog_path.failure();
  Result<ordered_json> catalog = load_desktop_conversation_catalog_at(*catalog_path, journey_id);
  if (!catalog) return catalog.failure();
  return std::optional<OpenedRecord>(OpenedRecord{*path, *catalog_path, std::move(**read), std::move(*catalog)});
}

// A published record is done: its pending record goes, and the entry as
// published is the answer.
Result<std::optional<ordered_json>> settle_completed(const DesktopLifecycleContext& context, const fs::path& path,
                                                     const ordered_json& published, std::string_view failure) {
  // `published` points into the opened catalog, not into the file removed here, so it stays valid
  // for the answer. If the removal fails, the entry is withheld and the next attempt comes back to
  // this point.
  if (Status settled = settle_pending_record(context, path, failure); !settled) return settled.failure();
  return std::optional<ordered_json>(sorted_keys(published));
}

// The rest of an interrupted creation or reset, from its pending record:
// the record is the reservation; a "reserved" record's outside effects are
// made again with its recorded ids and names and the record stored as
// "provisioned", a "provisioned" one is taken as it is.
struct PendingRecovery {
  using Answer = ordered_json;
  using WritePending = Status (*)(const fs::path&, const ordered_json&, std::string_view,
                                  JourneyProjectionPersistenceState&);

  const DesktopLifecycleContext& context;
  std::string_view journey_id;
  // Shared by the steps and changed in place: record() puts the new ids into opened.record, and
  // publish() reads them from there.
  OpenedRecord& opened;
  WritePending write_pending;
  std::string_view diverged;
  std::string_view settle_failure;
  std::optional<ProvisionedGeneration> made;  // when the record was "reserved"
  std::optional<PoisonMutex::Guard> stripe;   // held from publishing to the end

  PendingRecovery(const DesktopLifecycleContext& context, std::string_view journey_id, OpenedRecord& opened,
                  WritePending write_pending, std::string_view diverged, std::string_view settle_failure)
      : context(context),
        journey_id(journey_id),
        opened(opened),
        write_pending(write_pending),
        diverged(diverged),
        settle_failure(settle_failure) {}

  // Succeeds without writing, so a recovery never replaces the ids and names already reserved on
  // disk.
  Status reserve() { return {}; }

  // For a record past "reserved" this leaves `made` empty, which in turn makes record() do
  // nothing.
  Status provision() {
    const ordered_json& record = opened.record;
    if (!json_text_equals(record, "phase", "reserved")) return {};
    Result<ProvisionedGeneration> task = provision_desktop_generation(
        context, journey_id, *json_text_member(record, "requestedPiSessionId"),
        *json_text_member(record, "piSessionName"), *json_text_member(record, "solvanName"), diverged);
    if (!task) return task.failure();
    made = std::move(*task);
    return {};
  }

  // Has to run between provision() and publish(). Once the "provisioned" record is stored, a
  // failure while publishing is resumed from there, without making the session and conversation
  // again.
  Status record() {
    if (!made) return {};
    mark_provisioned(opened.record, *made);
    // If this write fails, the copy in memory already says "provisioned" while the stored one may
    // not. The failure ends the recovery, and the next one starts from the file.
    if (Status written = write_pending(opened.path, opened.record, journey_id, context.stripes); !written) {
      return written;
    }
    after(context, kStepProvisionedRecordWritten);
    return {};
  }

  // The catalog as it stands, read under its stripe.
  Result<ordered_json> lock_catalog() {
    // Call this once per recovery: a second call would lock the stripe while the member still
    // holds it.
    return load_catalog_under_stripe(context, journey_id, opened.catalog_path, stripe);
  }

  Status settle() { return settle_pending_record(context, opened.path, settle_failure); }
};

// A recovered creation adds one entry at the front of the catalog. recover() handles a stop after
// the catalog write, publish() a stop before it.
struct CreationRecovery : PendingRecovery {
  CreationRecovery(const DesktopLifecycleContext& context, std::string_view journey_id, OpenedRecord& opened)
      : PendingRecovery(context, journey_id, opened, write_desktop_conversation_creation,
                        "Recovered Desktop Conversation Pi authority diverged from its reservation.",
                        "Could not settle recovered Desktop Conversation creation.") {}

  // An empty answer means the creation is not in the catalog yet. If the earlier run stopped
  // between writing the catalog and removing the record, entry_of finds the entry, the rebuilt one
  // must equal it, and just the record's removal is left.
  Result<std::optional<ordered_json>> recover() {
    const ordered_json* published = entry_of(opened.catalog, opened.record);
    if (published == nullptr) return std::optional<ordered_json>();
    Result<ordered_json> built = desktop_conversation_entry_from_creation(opened.record, journey_id);
    if (!built) return built.failure();
    // The whole entry is compared, not just its ids; a difference in another member fails too and
    // leaves the record in place.
    if (!json_values_equal(*built, *published)) return fail(std::string(kCompletedCreationConflicts));
    return settle_completed(context, opened.path, *published,
                            "Could not settle completed Desktop Conversation creation.");
  }

  // The entry is validated and built before the stripe is taken, so other catalog edits of the
  // Journey don't wait on the host.
  Result<ordered_json> publish() {
    Result<ordered_json> entry = provisioned_creation_entry(context, opened.record, journey_id);
    if (!entry) return entry.failure();

    Result<ordered_json> current = lock_catalog();
    if (!current) return current.failure();
    Result<ordered_json*> entries = entries_with_room(*current, kCatalogFullDuringRecovery);
    if (!entries) return entries.failure();
    // Sharing a single id is enough to refuse. recover() looked for the entry in a catalog read
    // without the stripe, so this check has to be made on the one loaded under it.
    for (const ordered_json& other : **entries) {
      if (same_member(other, *entry, "conversationId") || same_member(other, *entry, "threadId")) {
        return fail("Desktop Conversation recovery authority conflicts with its catalog.");
      }
    }
    (*entries)->insert((*entries)->begin(), *entry);
    // The size bound is the catalog's: the record stays for a later attempt.
    if (Status published = publish_catalog(context, opened.catalog_path, *current, kCatalogFullDuringRecovery,
                                           "Could not durably publish recovered Desktop Conversation authority.");
        !published) {
      return published.failure();
    }
    return entry;
  }
};

// A reset changes an entry that is already listed, so finding that entry does not show that the
// reset was published. The active generation's number decides instead.
struct ResetRecovery : PendingRecovery {
  ResetRecovery(const DesktopLifecycleContext& context, std::string_view journey_id, OpenedRecord& opened)
      : PendingRecovery(context, journey_id, opened, write_desktop_conversation_reset,
                        "Recovered Desktop Conversation reset Pi authority diverged.",
                        "Could not settle recovered Desktop Conversation reset.") {}

  // With nextGeneration 3 in the record, an entry whose activeGeneration is 2 gives the empty
  // answer and the reset still has to be published. One whose activeGeneration is 3 counts as
  // switched, and its generation 3 must then agree with the record or the recovery fails.
  Result<std::optional<ordered_json>> recover() {
    const ordered_json& record = opened.record;
    const uint64_t next = *json_non_negative_integer(json_member(record, "nextGeneration"));
    const ordered_json* published = entry_of(opened.catalog, record);
    const ordered_json* authority = published != nullptr ? json_member(*published, "authority") : nullptr;
    // An empty optional is unequal to a number, so an activeGeneration that is missing or not a
    // non-negative integer also counts as not switched.
    if (authority == nullptr || json_non_negative_integer(json_member(*authority, "activeGeneration")) != next) {
      return std::optional<ordered_json>();
    }
    const ordered_json* generation = nullptr;
    if (const ordered_json* generations = json_member(*authority, "generations");
        generations != nullptr && generations->is_array()) {
      for (const ordered_json& candidate : *generations) {
        if (json_non_negative_integer(json_member(candidate, "generation")) == next) {
          generation = &candidate;
          break;
        }
      }
    }
    // The phase is part of the match because the catalog is switched after the "provisioned"
    // record is stored; a "reserved" record whose generation is already active contradicts that
    // order.
    const bool matches =
        json_text_equals(record, "phase", "provisioned") && generation != nullptr &&
        json_text_equals(*generation, "status", "ready") && same_member(*generation, record, "piSessionId") &&
        same_member(*generation, record, "piSessionFile") && same_member(*generation, record, "solvanConversationId");
    if (!matches) return fail(std::string(kCompletedResetConflicts));
    return settle_completed(context, opened.path, *published, "Could not settle completed Desktop Conversation reset.");
  }

  // The record may come from an earlier run, so its session file and Solvan conversation are
  // checked again before the catalog is pointed at them. Both checks come before the stripe is
  // taken.
  Result<ordered_json> publish() {
    const ordered_json& record = opened.record;
    if (Status accepted = validate_pi_session_file(context.host.home, *json_text_member(record, "piSessionFile"),
                                                   *json_text_member(record, "piSessionId"));
        !accepted) {
      return accepted.failure();
    }
    if (Status inspected =
            inspect_solvan_conversation(context, journey_id, *json_text_member(record, "solvanConversationId"));
        !inspected) {
      return inspected.failure();
    }

    Result<ordered_json> current = lock_catalog();
    if (!current) return current.failure();
    // Edits *current in place, and that same object is written below; the returned entry is the
    // recovery's answer.
    Result<ordered_json> switched = apply_desktop_conversation_reset(*current, record, journey_id);
    if (!switched) return switched.failure();
    // A catalog grown too large to write is reported as kCannotReserveGeneration, and the record
    // stays for a later attempt.
    if (Status published = publish_catalog(context, opened.catalog_path, *current, kCannotReserveGeneration,
                                           "Could not durably publish recovered Desktop Conversation reset.");
        !published) {
      return published.failure();
    }
    return switched;
  }
};

// The recovery's answer: nothing when there is no record of its kind.
template <typename Recovery>
Result<std::optional<ordered_json>> recover_pending(const DesktopLifecycleContext& context, std::string_view journey_id,
                                                    const PendingKind& kind) {
  Result<std::optional<OpenedRecord>> opened = open_pending_record(context, journey_id, kind);
  if (!opened) return opened.failure();
  if (!opened->has_value()) return std::optional<ordered_json>();
  // `steps` keeps a reference to the opened record, so `opened` must be declared first and outlive
  // it. The catalog stripe, once taken, is held by `steps` and let go when this function returns.
  Recovery steps(context, journey_id, **opened);
  Result<ordered_json> done = run_lifecycle_steps(steps);
  if (!done) return done.failure();
  return std::optional<ordered_json>(std::move(*done));
}

}  // namespace

// The braced values fill PendingKind by position. That temporary lives until the call returns,
// which is long enough because the recovery copies what it needs and keeps no reference to it.
Result<std::optional<ordered_json>> recover_pending_desktop_conversation_creation(
    const DesktopLifecycleContext& context, std::string_view journey_id) {
  return recover_pending<CreationRecovery>(
      context, journey_id,
      {desktop_conversation_creation_path, kPendingCreationMaxBytes, kCreationTexts,
       validate_desktop_conversation_creation,
       "Pending Desktop Conversation creation belongs to another runtime channel."});
}

// Takes the same route as a creation, but the answer is the entry after its switch to the record's
// next generation.
Result<std::optional<ordered_json>> recover_pending_desktop_conversation_reset(const DesktopLifecycleContext& context,
                                                                               std::string_view journey_id) {
  return recover_pending<ResetRecovery>(
      context, journey_id,
      {desktop_conversation_reset_path, kPendingResetMaxBytes, kResetTexts, validate_desktop_conversation_reset,
       "Pending Desktop Conversation reset belongs to another runtime channel."});
}

namespace {

// Removes the folder at `path` with everything in it; nothing there is
// skipped, anything but a folder (a link included) is refused.
Status remove_projection_folder(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a link to a folder is seen as a link and refused below. A
  // missing folder counts as success, which lets a deletion run again after a partial attempt.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error{"Could not inspect Desktop Conversation projection storage.", ErrorKind::Io, errno, FileStep::Inspect};
  }
  if (!S_ISDIR(st.st_mode)) return fail("Desktop Conversation deletion projection storage is invalid.");
  std::error_code ec;
  // The error_code form reports a failure instead of throwing. Part of the tree may be gone by
  // then; the next attempt removes the rest.
  fs::remove_all(path, ec);
  if (ec) return Error{"Could not remove Desktop Conversation projection storage.", ErrorKind::Io, ec.value()};
  // Flushing the parent makes the removal itself durable before the pending record goes. Otherwise
  // a crash could bring the folder back with no record left to remove it.
  return fsync_folder(folder_of(path));
}

}  // namespace

// Removes the session files of all the entry's generations, then the segments, then the
// projections. What is already gone is skipped, so the whole sequence can be repeated after a stop
// at any point. `journey_id` becomes part of the removed paths and must already be in its
// sanitized form.
Status remove_desktop_conversation_files(const DesktopLifecycleContext& context, std::string_view journey_id,
                                         const ordered_json& entry) {
  const Result<fs::path>& state = context.host.home.state_dir();
  if (!state) return state.failure();
  const std::string* thread_id = json_text_member(entry, "threadId");
  if (thread_id == nullptr) return fail("Desktop Conversation deletion thread authority is invalid.");
  // The thread id names two folders that are removed with their contents, so it has to pass the id
  // check before it is joined to a path.
  if (Result<std::string> valid = sanitize_session_id(*thread_id); !valid) return valid.failure();

  const fs::path sessions = *state / kDedicatedSessionsFolder;
  const ordered_json* authority = json_member(entry, "authority");
  const ordered_json* generations = authority != nullptr ? json_member(*authority, "generations") : nullptr;
  if (generations != nullptr && generations->is_array()) {
    for (const ordered_json& generation : *generations) {
      const std::string* text = json_text_member(generation, "piSessionFile");
      // A generation without a piSessionFile text gives an empty path, whose parent is empty too,
      // so the folder comparison below refuses it.
      const fs::path file = text != nullptr ? fs::path(*text) : fs::path();
      // Compared as written: a ".." or any other folder is refused, so a
      // session file outside the dedicated folder is never removed.
      struct stat folder;
      if (file.parent_path() != sessions || ::stat(file.parent_path().c_str(), &folder) != 0 ||
          !S_ISDIR(folder.st_mode)) {
        return fail(std::string(kDeletionPiPathEscaped));
      }
      struct stat st;
      if (::lstat(file.c_str(), &st) != 0) {
        // Already removed by an earlier attempt: go on with the next generation, without a flush
        // or a hook call for this one.
        if (errno == ENOENT) continue;
        return Error{"Could not inspect Desktop Conversation Pi storage.", ErrorKind::Io, errno, FileStep::Inspect};
      }
      // Since lstat was used, a link fails here as well, even one that points to a regular file.
      if (!S_ISREG(st.st_mode)) return fail(std::string(kDeletionPiStorageInvalid));
      if (Status removed = remove_file(file); !removed) {
        return with_text("Could not remove Desktop Conversation Pi storage.", removed.failure());
      }
      if (Status flushed = fsync_folder(sessions); !flushed) {
        return with_text("Could not remove Desktop Conversation Pi storage.", flushed.failure());
      }
      after(context, kStepPiSessionFileRemoved);
    }
  }
  const std::string journey(journey_id);
  if (Status removed = remove_projection_folder(*state / kConversationSegmentsFolder / journey / *thread_id);
      !removed) {
    return removed;
  }
  after(context, kStepSegmentsRemoved);
  if (Status removed = remove_projection_folder(*state / kProjectionsFolder / journey / "threads" / *thread_id);
      !removed) {
    return removed;
  }
  after(context, kStepProjectionsRemoved);
  return {};
}

// Works from the record's own copy of the entry, which still names the files once the catalog no
// longer lists it. The order is fixed: Solvan's conversations, the "solvan_deleted" phase, the
// catalog entry, the files, the record. Answers the id of the deleted conversation, or nothing
// when no record is there.
Result<std::optional<std::string>> recover_pending_desktop_conversation_deletion(const DesktopLifecycleContext& context,
                                                                                 std::string_view journey_id) {
  Result<fs::path> path = desktop_conversation_deletion_path(context.host.home, journey_id);
  if (!path) return path.failure();
  Result<std::optional<ordered_json>> read = read_pending_record(*path, kPendingDeletionMaxBytes, kDeletionTexts);
  if (!read) return read.failure();
  if (!read->has_value()) return std::optional<std::string>();
  ordered_json record = std::move(**read);
  if (Status valid = validate_desktop_conversation_deletion(record, journey_id); !valid) return valid.failure();
  // A validated record has an entry with a conversation id, a thread id and
  // 1 to 100 generations, each with its Solvan conversation id.
  const ordered_json& target = record["entry"];
  const std::string conversation_id = target["conversationId"].get<std::string>();
  ordered_json solvan_ids = ordered_json::array();
  for (const ordered_json& generation : target["authority"]["generations"]) {
    solvan_ids.push_back(generation["solvanConversationId"]);
  }
  Result<fs::path> catalog_path = desktop_conversation_catalog_path(context.host.home, journey_id);
  if (!catalog_path) return catalog_path.failure();
  // Looks up by conversation id alone, so an entry whose thread or authority has changed is still
  // found and then refused, rather than passing for one already removed. The pointer leads into
  // the catalog passed in and dies with it.
  auto find_target = [&](ordered_json& catalog) -> ordered_json* {
    if (!catalog.contains("entries") || !catalog["entries"].is_array()) return nullptr;
    for (ordered_json& entry : catalog["entries"]) {
      if (json_text_equals(entry, "conversationId", conversation_id)) return &entry;
    }
    return nullptr;
  };
  // Thread and authority identify what was reserved. Other members may differ: a rename, which
  // changes the title alone, does not stop the deletion.
  auto same_target = [&](const ordered_json& entry) {
    return same_member(entry, target, "threadId") && same_member(entry, target, "authority");
  };

  if (json_text_equals(record, "phase", "reserved")) {
    Result<ordered_json> catalog = load_desktop_conversation_catalog_at(*catalog_path, journey_id);
    if (!catalog) return catalog.failure();
    ordered_json* listed = find_target(*catalog);
    // In this phase the entry has to be listed still, because it leaves the catalog only after
    // "solvan_deleted" has been stored.
    if (listed == nullptr) return fail(std::string(kReservedDeletionTargetUnavailable));
    if (!same_target(*listed))
      return fail("Reserved Desktop Conversation deletion authority diverged from its catalog.");
    Result<ordered_json> deleted = run_solvan_conversation_catalog(
        context.host, "delete", journey_id, {"--conversation-ids-json", write_compact(solvan_ids)});
    if (!deleted) return deleted.failure();
    // Ids reported as already missing count as settled, which lets this call be repeated. If an
    // earlier attempt deleted c1 of c1 and c2, an answer with c2 deleted and c1 already missing
    // settles both; an answer that omits c2 fails.
    std::vector<std::string> settled;
    for (const char* key : {"deletedConversationIds", "alreadyMissingConversationIds"}) {
      const ordered_json* ids = json_member(*deleted, key);
      if (ids == nullptr || !ids->is_array()) continue;
      for (const ordered_json& id : *ids) {
        if (id.is_string()) settled.push_back(id.get<std::string>());
      }
    }
    for (const ordered_json& id : solvan_ids) {
      if (std::find(settled.begin(), settled.end(), id.get<std::string>()) == settled.end()) {
        return fail("Solvan did not settle exact Desktop Conversation deletion authority.");
      }
    }
    // "phase" already exists, so this replaces a value and adds no member. Adding one could move
    // the storage behind ordered_json and leave `target`, which is used further down, dangling.
    record["phase"] = "solvan_deleted";
    // Must be stored before the catalog entry goes. Otherwise a restart would find a "reserved"
    // record with no listed entry and fail with kReservedDeletionTargetUnavailable.
    if (Status written = write_desktop_conversation_deletion(*path, record, journey_id, context.stripes); !written) {
      return written.failure();
    }
  }

  // Taken after the Solvan call, so other catalog edits don't wait on the host. The catalog is
  // loaded again because the one checked above was read without the stripe; the guard then stays
  // held until return.
  PoisonMutex::Guard stripe = context.stripes.stripe(journey_id, kCatalogStripeKey).lock();
  if (stripe.poisoned()) return fail(std::string(kCatalogMutationUnavailable));
  Result<ordered_json> catalog = load_desktop_conversation_catalog_at(*catalog_path, journey_id);
  if (!catalog) return catalog.failure();
  if (!catalog->contains("entries") || !(*catalog)["entries"].is_array()) {
    return fail(std::string(kCatalogEntriesInvalid));
  }
  // No match is fine here: an earlier attempt may have written the catalog and stopped before the
  // files were removed, so the work goes on with those.
  if (ordered_json* listed = find_target(*catalog)) {
    if (!same_target(*listed)) return fail(std::string(kDeletionTargetStale));
    ordered_json& entries = (*catalog)["entries"];
    // The pointer difference is the entry's index, since the array is contiguous: for the third
    // entry it is 2, and begin() + 2 is erased. `listed` must not be used after this.
    entries.erase(entries.begin() + (listed - &entries[0]));
    // Written before the files are removed, so a stop in between leaves files that the record
    // still names, not a listed conversation whose files are gone.
    if (Status written = write_desktop_conversation_catalog_at(context.stripes, *catalog_path, *catalog); !written) {
      return with_text(kDeletionWriteFailed, written.failure());
    }
    after(context, kStepCatalogWritten);
  }
  if (Status removed = remove_desktop_conversation_files(context, journey_id, target); !removed)
    return removed.failure();
  // Last, because without the record nothing would lead a later attempt to files left behind.
  if (Status removed = remove_pending_record(*path); !removed) {
    return with_text("Could not settle Desktop Conversation deletion.", removed.failure());
  }
  after(context, kStepPendingRecordRemoved);
  return std::optional<std::string>(conversation_id);
}

// The recoveries' answers are dropped, as their effects are already in the catalog that is read at
// the end. A failed recovery fails the load, so the caller gets no catalog while a record can't be
// settled.
Result<ordered_json> load_desktop_conversation_catalog(const DesktopLifecycleContext& context,
                                                       JourneyProvisioningState& provisioning,
                                                       std::string_view journey_id) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  {
    // The inner block limits the lease to the recoveries; it ends before the final read.
    Result<JourneyProvisioningLease> lease =
        take_journey_lifecycle_lease(provisioning, *id, kLifecycleUninspectable, kLifecycleBusy);
    if (lease) {
      // The order matters for failures: an unsettled creation stops the load before a reset or
      // deletion is tried.
      if (auto created = recover_pending_desktop_conversation_creation(context, *id); !created) {
        return created.failure();
      }
      if (auto reset = recover_pending_desktop_conversation_reset(context, *id); !reset) return reset.failure();
      if (auto deleted = recover_pending_desktop_conversation_deletion(context, *id); !deleted) {
        return deleted.failure();
      }
    } else if (lease.error() != kLifecycleBusy) {
      // A busy lease does not get here: the recoveries are skipped and the catalog is read as it
      // stands, with a pending record possibly still there.
      return lease.failure();
    }
  }
  Result<fs::path> path = desktop_conversation_catalog_path(context.host.home, *id);
  if (!path) return path.failure();
  return load_desktop_conversation_catalog_at(*path, *id);
}

}  // namespace quillmar
