/*
 * Creates a Desktop Conversation, or switches one to its next generation, as a row of steps whose
 * intent is on disk before any outside work starts. The two commands check their input, take the
 * Journey's lifecycle lease and hand a steps object to the shared runner. Reserving fixes the
 * names and writes the pending record, provisioning makes the Pi session and the Solvan
 * conversation under those names, recording stores what was made, publishing changes the catalog,
 * and settling removes the record. Each step reads members that an earlier one filled in, so they
 * can't be reordered.
 */
#include "desktop_conversations/desktop_lifecycle.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

#include "conversation_authority/catalog.h"
#include "desktop_conversations/catalog_edits.h"
#include "desktop_conversations/conversation_titles.h"
#include "desktop_conversations/pending_records.h"
#include "desktop_conversations/solvan_conversations.h"
#include "journey_ids/journey_ids.h"
#include "pi_session_file/pi_session_file.h"
#include "runtime_channel/runtime_profile.h"
#include "support/await_task.h"
#include "support/panic.h"
#include "support/text.h"
#include "support/time.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Call this only once the step's effect is durable, since a hook may end the process inside it.
// The test is needed because calling an empty std::function throws.
void after(const DesktopLifecycleContext& context, std::string_view step) {
  if (context.hooks.after_step) context.hooks.after_step(step);
}

// Read once in each reservation and then passed on, so that the ids and the timestamp of one
// operation come from the same instant.
uint64_t stamp_of(const DesktopLifecycleContext& context) {
  return context.hooks.clock ? context.hooks.clock() : unix_nanos_now();
}

// Keeps milliseconds only, while the ids made from the same stamp keep all the nanoseconds. The
// signed conversion holds for stamps below 2^63 nanoseconds, which reaches into the year 2262.
std::string rfc3339_of(uint64_t nanos) {
  return format_rfc3339_millis(TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(static_cast<int64_t>(nanos)))));
}

// The shared provisioning step as one blocking task; a task that could not
// complete gives `task_failed` and its description.
Result<ProvisionedGeneration> provision_on_pool(const DesktopLifecycleContext& context, std::string_view journey_id,
                                                const std::string& requested_id, const std::string& pi_name,
                                                const std::string& solvan_name, std::string_view diverged,
                                                std::string_view task_failed) {
  // Captures by reference, arguments and context alike, so the work must have ended before this
  // function returns.
  std::function<Result<ProvisionedGeneration>()> work = [&]() {
    return provision_desktop_generation(context, journey_id, requested_id, pi_name, solvan_name, diverged);
  };
  // A failure of the work itself passes through with its own sentence; `task_failed` is for a task
  // that did not run to its end.
  if (!context.hooks.run_blocking) return await_task<ProvisionedGeneration>(context.blocking_pool, work, task_failed);
  std::optional<Result<ProvisionedGeneration>> outcome;
  try {
    // The result leaves through `outcome`, because the hook takes a function that returns nothing.
    context.hooks.run_blocking([&] { outcome.emplace(work()); });
  } catch (...) {
    return fail(std::string(task_failed) + describe_current_exception());
  }
  // Reached when the hook returned without having run the work it was given.
  if (!outcome) return fail(std::string(task_failed) + "the task ended without a result");
  return std::move(*outcome);
}

// `record` as provisioned with `session_id`, the Pi session file and the
// Solvan id counted at their largest, for the catalog's size check.
ordered_json at_largest(ordered_json record, const std::string& session_id) {
  // `record` is a copy, so the caller's pending record stays "reserved" while this one is filled
  // in for measuring.
  mark_provisioned(record,
                   {session_id, std::string(kReservedSessionFileBytes, 'f'), std::string(kReservedSolvanIdBytes, 's')});
  return record;
}

// The catalog's bytes would pass its bound with `entry_change` made to a
// copy of it.
template <typename Change>
bool would_overflow(const ordered_json& catalog, Change entry_change) {
  // The change is tried on a full copy, since the catalog is still read by the caller and must not
  // take on an entry that is not published yet.
  ordered_json copy = catalog;
  // A change that cannot be made counts as no overflow: this function answers the size question
  // only.
  if (!entry_change(copy)) return false;
  // A catalog of exactly the bound still fits.
  return serialize_desktop_conversation_catalog(copy).size() > kCatalogMaxBytes;
}

// What both lifecycles of a Desktop Conversation work with, and the steps
// they share: the pending record written through `write_pending` and
// removed last, under the catalog's stripe taken to publish.
struct DesktopSteps {
  using Answer = ordered_json;
  using WritePending = Status (*)(const fs::path&, const ordered_json&, std::string_view,
                                  JourneyProjectionPersistenceState&);

  // The context and the id are references to the caller's objects, which must outlive the steps.
  const DesktopLifecycleContext& context;
  const std::string& id;
  // The one point where the shared steps differ in how they write: creation and reset each pass
  // the writer for their own kind of record.
  WritePending write_pending;
  std::string_view settle_failure;
  fs::path catalog_path;
  ordered_json catalog;  // read without the stripe
  fs::path record_path;
  ordered_json pending;  // the pending record, as it is to be written
  // Empty until provisioning has succeeded; recording copies it into `pending`.
  ProvisionedGeneration made;
  std::optional<PoisonMutex::Guard> stripe;  // held from publishing to the end

  DesktopSteps(const DesktopLifecycleContext& context, const std::string& id, WritePending write_pending,
               std::string_view settle_failure)
      : context(context), id(id), write_pending(write_pending), settle_failure(settle_failure) {}

  // The catalog as it stands before anything is reserved.
  Status load_catalog() {
    Result<fs::path> path = desktop_conversation_catalog_path(context.host.home, id);
    if (!path) return path.failure();
    // Kept because publishing reads and writes the catalog at this same path.
    catalog_path = *path;
    Result<ordered_json> loaded = load_desktop_conversation_catalog_at(catalog_path, id);
    if (!loaded) return loaded.failure();
    // A snapshot for early checks. Another writer can change the file afterwards, so publishing
    // reads it again under the stripe and never writes this copy back.
    catalog = std::move(*loaded);
    return {};
  }

  // The last of a reservation: the record written as "reserved".
  Status write_reserved() {
    // The record must be on disk before the Pi session is asked for: it holds the ids by which a
    // later run can ask for the same session and conversation again.
    if (Status written = write_pending(record_path, pending, id, context.stripes); !written) return written.failure();
    after(context, kStepReservedRecordWritten);
    return {};
  }

  // The Pi session and the Solvan conversation, as one blocking task.
  Status provision_generation(const std::string& requested_id, const std::string& pi_name,
                              const std::string& solvan_name, std::string_view diverged, std::string_view task_failed) {
    // Nothing is stored in `made` on failure, so a half result can't reach the record.
    Result<ProvisionedGeneration> task =
        provision_on_pool(context, id, requested_id, pi_name, solvan_name, diverged, task_failed);
    if (!task) return task.failure();
    made = std::move(*task);
    return {};
  }

  // What was made, recorded as "provisioned".
  Status record() {
    // Changes `pending` in memory as well as on disk. Publishing builds its catalog change from
    // this same value and needs the identities it now holds.
    mark_provisioned(pending, made);
    if (Status written = write_pending(record_path, pending, id, context.stripes); !written) return written.failure();
    after(context, kStepProvisionedRecordWritten);
    return {};
  }

  // The catalog as it stands, read under its stripe.
  Result<ordered_json> lock_catalog() { return load_catalog_under_stripe(context, id, catalog_path, stripe); }

  // Belongs after the catalog is written. Removed earlier, the record would leave nothing to
  // finish an interrupted publish from.
  Status settle() { return settle_pending_record(context, record_path, settle_failure); }
};

// A new conversation, published at the head of the Journey's catalog.
struct DesktopCreation : DesktopSteps {
  // These references point at the command's arguments and local strings, which therefore have to
  // live as long as the steps object.
  const DesktopConversationRequest& request;
  const std::string& title;
  const std::string& journey_name;
  CreationNames names;

  DesktopCreation(const DesktopLifecycleContext& context, const std::string& id,
                  const DesktopConversationRequest& request, const std::string& title, const std::string& journey_name)
      : DesktopSteps(context, id, write_desktop_conversation_creation,
                     "Could not settle Desktop Conversation creation."),
        request(request),
        title(title),
        journey_name(journey_name) {}

  Result<std::optional<ordered_json>> recover() { return recover_pending_desktop_conversation_creation(context, id); }

  // Runs the checks that can refuse the creation before it writes anything, so a refusal here
  // leaves no record behind for a recovery.
  Status reserve() {
    if (Status loaded = load_catalog(); !loaded) return loaded;
    const ordered_json* entries = json_member(catalog, "entries");
    // A missing or malformed list is answered like a full one. This also guarantees an array for
    // the size check, which inserts into `entries` directly.
    if (entries == nullptr || !entries->is_array() || entries->size() >= kCatalogMaxEntries) {
      return fail(std::string(kCatalogFull));
    }

    // Every value is fixed before the first outside effect.
    names = desktop_creation_names(id, journey_name, title, stamp_of(context));
    // Asked for only to let its failure end the creation now; the path itself is not used here.
    const Result<fs::path>& state = context.host.home.state_dir();
    if (!state) return state.failure();
    Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.host.home);
    if (!profile) return profile.failure();
    Result<fs::path> where = desktop_conversation_creation_path(context.host.home, id);
    if (!where) return where.failure();
    record_path = *where;
    const std::optional<uint64_t>& limit = request.source_message_limit;
    // Holds what finishing the creation later needs, so that no argument of this call has to be
    // known then. A creation without a source stores null for both the source and its limit.
    pending = {{"conversationId", names.conversation_id},
               {"createdAt", names.created_at},
               {"journeyId", id},
               {"journeyName", journey_name},
               {"kind", "desktop_conversation_creation"},
               {"phase", "reserved"},
               {"piSessionName", names.pi_session_name},
               {"requestedPiSessionId", names.requested_session_id},
               {"runtimeChannel", channel_record_name(profile->channel)},
               {"schemaVersion", "1.0.0"},
               {"solvanName", title},
               {"sourceConversationId", text_or_null(request.source_conversation_id)},
               {"sourceMessageLimit", limit ? ordered_json(*limit) : ordered_json(nullptr)},
               {"threadId", names.thread_id},
               {"title", title}};

    // The catalog with the new entry must stay within its bound, the Pi
    // session file and the Solvan id counted at their largest.
    const ordered_json sized = at_largest(pending, names.requested_session_id);
    // Measured with the longest values the outside work is counted at, so that the catalog is not
    // found too large only after a session and a conversation exist.
    if (would_overflow(catalog, [&](ordered_json& copy) {
          Result<ordered_json> entry = desktop_conversation_entry_from_creation(sized, id);
          if (!entry) return false;
          // At the head, the same place publishing uses.
          copy["entries"].insert(copy["entries"].begin(), *entry);
          return true;
        })) {
      return fail(std::string(kCatalogFull));
    }

    // Asks the host, so it is done here, where no stripe is held, and after the checks that need
    // no host call. Nothing is excluded, because the new conversation has no id on either side
    // yet.
    if (Status unique =
            ensure_unique_associated_conversation_title(context.host, id, catalog, title, std::nullopt, std::nullopt);
        !unique) {
      return unique.failure();
    }
    return write_reserved();
  }

  // Uses the names fixed by the reservation, never fresh ones; they have to match what the record
  // on disk says.
  Status provision() {
    return provision_generation(names.requested_session_id, names.pi_session_name, title,
                                "Desktop Conversation Pi authority diverged from its reservation.",
                                "Desktop Conversation provisioning task failed: ");
  }

  Result<ordered_json> publish() {
    // Checked and built before the stripe is taken, so other users of the catalog do not wait for
    // it.
    Result<ordered_json> entry = provisioned_creation_entry(context, pending, id);
    if (!entry) return entry.failure();

    // Read anew, because the catalog may have changed while the Pi session and the conversation
    // were being made.
    Result<ordered_json> current = lock_catalog();
    if (!current) return current.failure();
    // The title may have been taken since the reservation. Only the catalog is asked this time:
    // the host check would mean a host call while the stripe is held.
    if (Status unique = ensure_unique_desktop_conversation_title(*current, title, std::nullopt); !unique) {
      return unique.failure();
    }
    // The room found at reservation may be gone too, hence the sentence for a catalog that became
    // full rather than one that was full.
    Result<ordered_json*> entries = entries_with_room(*current, kCatalogBecameFull);
    if (!entries) return entries.failure();
    (*entries)->insert((*entries)->begin(), *entry);
    if (Status published = publish_catalog(context, catalog_path, *current, kCatalogBecameFull,
                                           "Could not durably publish Desktop Conversation authority.");
        !published) {
      return published.failure();
    }
    // Answers the entry exactly as it was inserted.
    return entry;
  }
};

// A conversation switched to its next generation.
struct DesktopRestart : DesktopSteps {
  // A view of the command's argument, not a copy; it must stay valid until the steps are done.
  std::string_view conversation_id;
  GenerationNames names;

  DesktopRestart(const DesktopLifecycleContext& context, const std::string& id, std::string_view conversation_id)
      : DesktopSteps(context, id, write_desktop_conversation_reset, "Could not settle Desktop Conversation reset."),
        conversation_id(conversation_id) {}

  Result<std::optional<ordered_json>> recover() {
    Result<std::optional<ordered_json>> recovered = recover_pending_desktop_conversation_reset(context, id);
    if (!recovered) return recovered.failure();
    // A finished reset of another conversation is not an answer to this request: asked for "c1"
    // with a reset of "c2" recovered, the call fails although the reset of "c2" has been
    // completed.
    if (recovered->has_value() && !json_text_equals(**recovered, "conversationId", conversation_id)) {
      return fail(std::string(kRecoveredResetElsewhere));
    }
    return recovered;
  }

  // Works from the stored entry, and gives each missing part its own sentence. It only reads until
  // the last line writes the record.
  Status reserve() {
    if (Status loaded = load_catalog(); !loaded) return loaded;
    const ordered_json* entry = nullptr;
    if (const ordered_json* entries = json_member(catalog, "entries"); entries != nullptr && entries->is_array()) {
      for (const ordered_json& candidate : *entries) {
        // Both ids must match, so an entry that names another Journey is not switched from here.
        if (json_text_equals(candidate, "conversationId", conversation_id) &&
            json_text_equals(candidate, "journeyId", id)) {
          // Points into `catalog`, as do the title, thread and authority taken from it below;
          // `catalog` must stay unchanged until the record is built.
          entry = &candidate;
          break;
        }
      }
    }
    if (entry == nullptr) return fail("Desktop Conversation authority is unavailable.");
    const std::string* title = json_text_member(*entry, "title");
    if (title == nullptr) return fail("Desktop Conversation title is unavailable.");
    const std::string* thread_id = json_text_member(*entry, "threadId");
    if (thread_id == nullptr) return fail("Desktop Conversation thread is unavailable.");
    const ordered_json* authority = json_member(*entry, "authority");
    if (authority == nullptr) return fail("Desktop Conversation generation authority is unavailable.");
    Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.host.home);
    if (!profile) return profile.failure();
    const std::string channel(channel_record_name(profile->channel));
    // A conversation made under another runtime channel is refused before anything is reserved for
    // it.
    if (!json_text_equals(*authority, "runtimeChannel", channel)) return fail(std::string(kOtherRuntimeChannel));
    const std::optional<uint64_t> active = json_non_negative_integer(json_member(*authority, "activeGeneration"));
    if (!active) return fail("Desktop Conversation active generation is unavailable.");
    const ordered_json* generations = json_member(*authority, "generations");
    if (generations == nullptr || !generations->is_array()) {
      return fail("Desktop Conversation generation history is unavailable.");
    }
    const ordered_json* active_record = nullptr;
    for (const ordered_json& generation : *generations) {
      // `active` holds a value at this point, so a generation without a readable number compares
      // unequal and is passed over.
      if (json_non_negative_integer(json_member(generation, "generation")) == active) {
        active_record = &generation;
        break;
      }
    }
    // Three cases share one sentence: the history is at its bound, no record matches the active
    // number, or the active generation is not "ready".
    if (generations->size() >= kThreadMaxGenerations || active_record == nullptr ||
        !json_text_equals(*active_record, "status", "ready")) {
      return fail(std::string(kCannotReserveGeneration));
    }

    // Counted from the active number, not from the length of the history: with generation 2 active
    // the next is 3, and the record stores 2 as `priorGeneration` and 3 as `nextGeneration`.
    const uint64_t next = *active + 1;
    names = desktop_generation_names(id, *title, next, stamp_of(context));
    Result<fs::path> where = desktop_conversation_reset_path(context.host.home, id);
    if (!where) return where.failure();
    record_path = *where;
    // Both generation numbers are written down, so that finishing the reset later does not depend
    // on working them out again from the catalog.
    pending = {{"activatedAt", names.activated_at},
               {"conversationId", conversation_id},
               {"journeyId", id},
               {"kind", "desktop_conversation_reset"},
               {"nextGeneration", next},
               {"phase", "reserved"},
               {"piSessionName", names.pi_session_name},
               {"priorGeneration", *active},
               {"requestedPiSessionId", names.requested_session_id},
               {"runtimeChannel", channel},
               {"schemaVersion", "1.0.0"},
               {"solvanName", names.solvan_name},
               {"threadId", *thread_id}};

    // The catalog with the new generation must stay within its bound.
    const ordered_json sized = at_largest(pending, names.requested_session_id);
    // Runs the same change that publishing will make, on a copy. If it cannot be applied, this
    // check lets it pass, and publishing reports that failure when it applies the change for real.
    if (would_overflow(catalog,
                       [&](ordered_json& copy) { return apply_desktop_conversation_reset(copy, sized, id).ok(); })) {
      return fail(std::string(kCannotReserveGeneration));
    }
    return write_reserved();
  }

  // The Solvan conversation gets its own generation title here, where a creation uses the plain
  // title.
  Status provision() {
    return provision_generation(names.requested_session_id, names.pi_session_name, names.solvan_name,
                                "Desktop Conversation reset Pi authority diverged from its reservation.",
                                "Desktop Conversation reset task failed: ");
  }

  Result<ordered_json> publish() {
    // The session file is compared with the id that was reserved, which ties the file to this
    // reset and not merely to some valid session.
    if (Status accepted = validate_pi_session_file(context.host.home, made.pi_session_file, names.requested_session_id);
        !accepted) {
      return accepted.failure();
    }
    // Only success matters; the answer is not used. Like the file check it comes before the lock,
    // so the stripe is not held around a host call.
    if (Result<ordered_json> inspected = run_solvan_conversation_catalog(
            context.host, "inspect", id, {"--conversation-id", made.solvan_conversation_id});
        !inspected) {
      return inspected.failure();
    }

    Result<ordered_json> current = lock_catalog();
    if (!current) return current.failure();
    // Changes `*current` in place and also returns the switched entry. The whole of `*current` is
    // what gets written; `switched` is only the answer.
    Result<ordered_json> switched = apply_desktop_conversation_reset(*current, pending, id);
    if (!switched) return switched.failure();
    if (Status published = publish_catalog(context, catalog_path, *current, kCannotReserveGeneration,
                                           "Could not durably publish Desktop Conversation reset authority.");
        !published) {
      return published.failure();
    }
    return switched;
  }
};

}  // namespace

// Builds all names of a creation from its arguments alone: the same arguments and stamp give the
// same names. The display name of "Trip" and "Plan" is "Trip · Plan · Quillmar", each part cut to
// 36 characters, not bytes, so no character is split.
CreationNames desktop_creation_names(std::string_view journey_id, std::string_view journey_name, std::string_view title,
                                     uint64_t stamp_nanos) {
  // Cut to 64 bytes, so two long Journey ids may share this part; the stamp after it then has to
  // tell the names apart.
  const std::string j(journey_id.substr(0, 64));
  const std::string h = lower_hex(stamp_nanos);
  // The ids differ only in their prefix, which makes the parts of one creation recognizable by
  // their common ending.
  return {"desktop-conversation-" + j + "-" + h, "desktop-" + j + "-" + h, "desktop-thread-" + j + "-" + h,
          std::string(utf8_first_chars(journey_name, 36)) + " \u00B7 " + std::string(utf8_first_chars(title, 36)) +
              " \u00B7 Quillmar",
          rfc3339_of(stamp_nanos)};
}

// For title "Plan" and next generation 3 the names are "Plan · Quillmar · Generation 3" and "Plan
// · Generation 3". The title is cut before the number is added, so a long title never pushes the
// number out.
GenerationNames desktop_generation_names(std::string_view journey_id, std::string_view title, uint64_t next,
                                         uint64_t stamp_nanos) {
  const std::string n = std::to_string(next);
  return {"desktop-" + std::string(journey_id.substr(0, 52)) + "-g" + n + "-" + lower_hex(stamp_nanos),
          std::string(utf8_first_chars(title, 48)) + " \u00B7 Quillmar \u00B7 Generation " + n,
          std::string(utf8_first_chars(title, 72)) + " \u00B7 Generation " + n, rfc3339_of(stamp_nanos)};
}

Result<ordered_json> create_desktop_conversation(const DesktopLifecycleContext& context,
                                                 JourneyProvisioningState& provisioning,
                                                 const DesktopConversationRequest& request) {
  Result<std::string> id = sanitize_journey_id(request.journey_id);
  if (!id) return id.failure();
  // Normalized before the length test, so extra white space can't make a title too long, and the
  // normal form is what gets compared and stored.
  const std::string title = normalized_conversation_title(request.title);
  if (!conversation_title_fits(title)) return fail(std::string(kDesktopTitleInvalid));
  const std::string journey_name = normalized_conversation_title(request.journey_name);
  if (!conversation_title_fits(journey_name)) return fail(std::string(kJourneyNameInvalid));
  const std::optional<uint64_t>& limit = request.source_message_limit;
  // Source and limit come together or not at all: a limit without a source is refused, and so is a
  // source without a limit.
  if (!request.source_conversation_id) {
    if (limit) return fail(std::string(kHandoffInvalid));
  } else {
    // Both ends are allowed: 10 and 100 pass, 9 and 101 fail.
    if (!limit || *limit < 10 || *limit > 100) return fail(std::string(kHandoffInvalid));
    if (Result<std::string> source = sanitize_session_id(*request.source_conversation_id); !source) {
      return source.failure();
    }
    // Confirms that the host can show the source for this Journey. It runs before the lease is
    // taken, so a slow host call does not keep the Journey busy.
    Result<ordered_json> known = run_solvan_conversation_catalog(
        context.host, "inspect", *id, {"--conversation-id", *request.source_conversation_id});
    if (!known) return known.failure();
  }

  // Taken after the input checks, so a refused request never holds the Journey. It covers the
  // recovery as well as the new creation.
  Result<JourneyProvisioningLease> lease =
      take_journey_lifecycle_lease(provisioning, *id, kLifecycleUninspectable, kLifecycleBusy);
  if (!lease) return lease.failure();
  // Declared after the lease and so destroyed before it: the stripe the steps may hold is let go
  // first, then the lease.
  DesktopCreation steps(context, *id, request, title, journey_name);
  return run_lifecycle_steps(steps);
}

Result<ordered_json> restart_desktop_conversation(const DesktopLifecycleContext& context,
                                                  JourneyProvisioningState& provisioning, std::string_view journey_id,
                                                  std::string_view conversation_id) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  // Checks the form of the id only; whether the conversation exists is found out from the catalog
  // once the lease is held.
  if (Result<std::string> valid = sanitize_session_id(conversation_id); !valid) return valid.failure();

  Result<JourneyProvisioningLease> lease =
      take_journey_lifecycle_lease(provisioning, *id, kLifecycleUninspectable, kLifecycleBusy);
  if (!lease) return lease.failure();
  // Keeps a reference to `*id` and a view of `conversation_id`, both of which outlive it here.
  DesktopRestart steps(context, *id, conversation_id);
  return run_lifecycle_steps(steps);
}

}  // namespace quillmar
