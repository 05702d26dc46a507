/*
 * Gives a Journey's thread its first generation, or replaces the active generation with the next,
 * each backed by a Pi session and a Solvan conversation. Both commands take a lease and hand a
 * steps object to run_lifecycle_steps. The steps pass data through that object's fields, so they
 * depend on the order recover, reserve, provision, record, publish, settle. Recover finds the
 * paths and any earlier reservation, reserve puts a session id on disk, provision works under that
 * id, record builds the document in memory and publish replaces the stored one. A run stopped
 * before publishing leaves its record, from which the next run takes the same session id.
 */
#include "journey_provisioning/thread_lifecycle.h"

#include <cstdio>
#include <exception>
#include <future>
#include <limits>
#include <optional>

#include "home_state/home_state.h"
#include "journey_ids/journey_ids.h"
#include "journey_thread/journey_thread.h"
#include "journey_thread/lifecycle_lease.h"
#include "journey_thread/thread_files.h"
#include "runtime_channel/runtime_profile.h"
#include "solvan_host_bridge/journey_calls.h"
#include "support/json.h"
#include "support/text.h"
#include "support/time.h"

namespace quillmar {

namespace {

// Stamped on operation records, activation receipts, the thread and the envelope around it, so a
// change here alters all four.
constexpr const char* kSchema = "1.0.0";

// What one run of the blocking task yields. It is filled in only when both the Pi session and the
// conversation succeeded, so record() never sees half of it.
struct GenerationAuthority {
  std::string pi_session_id;
  std::string pi_session_file;
  std::string conversation_id;
};

// Holds no generation number, because the thread id stays the same across restarts; a restart
// reads it back from the stored document instead of deriving it again.
std::string thread_id_of(std::string_view journey_id) { return "quillmar-thread-" + std::string(journey_id); }

// The first element of `generations` numbered `generation`.
ordered_json* generation_element(ordered_json& generations, uint64_t generation) {
  // Anything but an array counts as having no match. The returned pointer points into
  // `generations` and must not be used after the array grows.
  if (!generations.is_array()) return nullptr;
  for (ordered_json& element : generations) {
    // The parsed number is an optional, and an empty optional equals no number, so an element
    // whose "generation" is missing or malformed is passed over.
    if (json_non_negative_integer(json_member(element, "generation")) == generation) return &element;
  }
  return nullptr;
}

// The hook is optional, and calling an empty std::function would throw, hence the test.
void after(const LifecycleHooks& hooks, std::string_view step) {
  if (hooks.after_step) hooks.after_step(step);
}

// Everything except the Development channel is recorded as "user".
std::string channel_record(const RuntimeChannelProfile& profile) {
  return profile.channel == RuntimeChannel::Development ? "development" : "user";
}

// The Pi session, then its Solvan conversation, as one blocking task. A task
// that could not complete gives `join_failure` and its reason.
Result<GenerationAuthority> run_generation_task(const LifecycleContext& context, const LifecycleHooks& hooks,
                                                std::string_view event, std::string_view journey_id,
                                                const std::string& session_id, const DedicatedNativeNames& names,
                                                const std::filesystem::path& session_folder,
                                                const std::string& join_failure) {
  // Stays empty until the work has reached a result of its own, which lets the end of this
  // function tell a reported failure from a task that never ran.
  std::optional<Result<GenerationAuthority>> outcome;
  // The session must come first, because ensure_conversation needs the file Pi reported. Failures
  // here travel through `outcome` with their own text; `join_failure` is kept for exceptions and
  // for a task without a result.
  auto work = [&] {
    Result<PiSessionAuthority> session =
        provision_pi_session(context.home, session_id, names.pi_session_name, session_folder, hooks.pi_time_limit);
    if (!session) {
      outcome.emplace(session.failure());
      return;
    }
    after(hooks, kStepPiSessionCreated);
    emit_journey_lifecycle(context.events, event, journey_id, "creating_solvan_conversation");
    Result<std::string> conversation = solvan_host_bridge::ensure_conversation(
        {context.host, context.home}, session->session_file, journey_id, names.solvan_conversation_name);
    if (!conversation) {
      outcome.emplace(conversation.failure());
      return;
    }
    after(hooks, kStepConversationEnsured);
    emit_journey_lifecycle(context.events, event, journey_id, "activating_journey_context");
    outcome.emplace(GenerationAuthority{session->session_id, session->session_file, *conversation});
  };
  // Covers both ways of running the work, so an exception from the work, from a step hook or from
  // posting to the pool becomes a failure instead of leaving the command.
  try {
    if (hooks.run_blocking) {
      hooks.run_blocking(work);
    } else {
      // Shared between this thread and the task: get() can return while the task is still inside
      // set_value, and the task's own reference keeps the promise alive until that call is over.
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      // `work` is captured by reference and itself refers to this function's locals, which is
      // sound only because get() below waits for the task. If the posted callable is destroyed
      // without running, the last reference to the promise goes with it and get() throws a
      // broken-promise error instead of waiting forever.
      context.blocking_pool.post([&work, done] {
        try {
          work();
          done->set_value();
        } catch (...) {
          // Carries the exception over to the waiting thread, where get() rethrows it into the
          // handlers below.
          done->set_exception(std::current_exception());
        }
      });
      finished.get();
    }
  } catch (const std::exception& e) {
    return fail(join_failure + e.what());
  } catch (...) {
    return fail(join_failure + "unknown panic");
  }
  // Reached when a `run_blocking` hook returns without having called the work.
  if (!outcome) return fail(join_failure + "the task ended without a result");
  return std::move(*outcome);
}

// Reads and parses a file, with `read_failure` / `parse_failure` before the
// error texts.
Result<ordered_json> read_json(const std::filesystem::path& path, const std::string& read_failure,
                               const std::string& parse_failure) {
  Result<std::string> text = read_text_following_links(path);
  if (!text) return reworded(text.failure(), read_failure + text.error());
  Result<ordered_json> value = parse_strict_json(*text);
  if (!value) return reworded(value.failure(), parse_failure + value.error());
  return value;
}

// Writes an operation record durably: a flushed temporary beside it,
// renamed over it, the folder flushed.
Status write_record(const std::filesystem::path& path, const std::string& bytes, const std::string& failure) {
  std::filesystem::path temporary = path;
  // For a record named "a.json" the temporary is "a.json.record.tmp" in the same folder, so the
  // rename stays within one folder.
  temporary.replace_extension("json.record.tmp");
  return replace_staged(path, bytes, {temporary, failure, failure});
}

ordered_json activation_receipt(const std::string& now, uint64_t generation, std::string_view journey_id,
                                const GenerationAuthority& made, const std::string& channel,
                                const std::string& thread_id) {
  // Stored inside the generation it describes. Its time, generation number, session id and
  // conversation id repeat the generation's own values, since both are built from the same
  // arguments.
  return sorted_keys(ordered_json{{"activatedAt", now},
                                  {"commandAuthority", "installed"},
                                  {"generation", generation},
                                  {"journeyId", journey_id},
                                  {"mode", "solvan"},
                                  {"piSessionId", made.pi_session_id},
                                  {"runtimeChannel", channel},
                                  {"schemaVersion", kSchema},
                                  {"solvanConversationId", made.conversation_id},
                                  {"threadId", thread_id}});
}

ordered_json new_generation(const std::string& now, uint64_t generation, ordered_json receipt,
                            const GenerationAuthority& made, const DedicatedNativeNames& names) {
  // The generation is born "ready", the one status that ThreadRestart::recover accepts for a
  // restart, so it can be written only after the session and conversation exist.
  return sorted_keys(ordered_json{{"activatedAt", now},
                                  {"activationReceipt", std::move(receipt)},
                                  {"createdAt", now},
                                  {"generation", generation},
                                  {"piSessionFile", made.pi_session_file},
                                  {"piSessionId", made.pi_session_id},
                                  {"piSessionName", names.pi_session_name},
                                  {"solvanConversationId", made.conversation_id},
                                  {"solvanConversationName", names.solvan_conversation_name},
                                  {"status", "ready"}});
}

// What both lifecycles of a thread work with, and their last step.
struct ThreadSteps {
  using Answer = ordered_json;

  // These references and the name view are not copies: the context, hooks, id and name must
  // outlive the steps object, as the locals and parameters of the two commands do.
  const LifecycleContext& context;
  const LifecycleHooks& hooks;
  const std::string& id;
  std::string_view journey_name;
  // Both paths are set by recover(), and the later steps use them without checking again. When
  // provisioning finds a stored document, `record_path` stays empty.
  std::filesystem::path document_path;
  std::filesystem::path record_path;
  // Set together with `made` by provision_generation and read by record(), so the names written to
  // the document are the ones the session and conversation were requested with.
  DedicatedNativeNames names;
  GenerationAuthority made;

  ThreadSteps(const LifecycleContext& context, const LifecycleHooks& hooks, const std::string& id,
              std::string_view journey_name)
      : context(context), hooks(hooks), id(id), journey_name(journey_name) {}

  // Generation `generation`'s names, then its Pi session and Solvan
  // conversation made in the per-home state folder `home_state`.
  Status provision_generation(const std::filesystem::path& home_state, std::string_view event, uint64_t generation,
                              const std::string& session_id, const std::string& task_failed) {
    names = dedicated_native_names(journey_name, generation);
    emit_journey_lifecycle(context.events, event, id, "creating_pi_session");
    Result<GenerationAuthority> task =
        run_generation_task(context, hooks, event, id, session_id, names, home_state / "pi-sessions", task_failed);
    if (!task) return task.failure();
    // Assigned only on success; after a failure `made` still holds empty strings and record() must
    // not run.
    made = std::move(*task);
    return {};
  }

  // The generation is published: its record goes, a failure left for the
  // next run to find the record done.
  Status settle() {
    (void)remove_durably(record_path);
    after(hooks, kStepRecordRemoved);
    return {};
  }
};

// Generation 1, published as the Journey's first thread.
struct ThreadProvisioning : ThreadSteps {
  using ThreadSteps::ThreadSteps;
  bool taken_up = false;  // the record of an earlier run holds the session id
  std::string session_id;
  ordered_json thread;
  std::string bytes;

  // A thread in the result is the finished answer; an empty optional means there is no document
  // yet and the remaining steps are needed.
  Result<std::optional<ordered_json>> recover() {
    Result<std::filesystem::path> document = journey_thread_path(context.home, id);
    if (!document) return document.failure();
    document_path = *document;
    // An existing document wins over any operation record, so provisioning again returns the
    // stored thread and does not replace it. One that cannot be read, parsed or validated is an
    // error, not a reason to start afresh.
    if (exists_following_links(document_path)) {
      Result<ordered_json> stored =
          read_json(document_path, "Could not recover Journey thread: ", "Could not parse recovered Journey thread: ");
      if (!stored) return stored.failure();
      if (!stored->is_object() || !stored->contains("thread")) return fail("Recovered Journey thread is invalid.");
      const ordered_json& stored_thread = (*stored)["thread"];
      if (Status channel = validate_thread_runtime_channel(context.home, stored_thread); !channel) {
        return channel.failure();
      }
      return std::optional<ordered_json>(stored_thread);
    }
    Result<std::filesystem::path> operation = journey_thread_operation_path(context.home, id);
    if (!operation) return operation.failure();
    record_path = *operation;
    // No document but a record means an earlier start stopped before publishing. Its session id is
    // reused, so the retry asks Pi for that same session and not a second one.
    if (exists_following_links(record_path)) {
      Result<ordered_json> stored = read_json(
          record_path, "Could not recover Journey start operation: ", "Could not parse Journey start operation: ");
      if (!stored) return stored.failure();
      const std::string* reserved = json_text_member(*stored, "piSessionId");
      if (reserved == nullptr) return fail("Recovered Journey start operation is invalid.");
      session_id = *reserved;
      taken_up = true;
    }
    return std::optional<ordered_json>();
  }

  Status reserve() {
    // The record is already on disk with this session id; writing another would lose the link to a
    // session that may exist.
    if (taken_up) return {};
    const uint64_t nanos = unix_nanos_now();
    // For the id "trip-7" this begins "quillmar-trip-7-g1-". At most 72 characters of the Journey
    // id go in, so longer ids that share that prefix are told apart by the time stamp. The
    // operation id below uses the whole id and the same nanoseconds in decimal.
    session_id = "quillmar-" + id.substr(0, 72) + "-g1-" + lower_hex(nanos);
    if (record_path.has_parent_path()) {
      if (Status folder = create_folders(record_path.parent_path()); !folder) {
        return reworded(folder.failure(), "Could not create Journey operation directory: " + folder.error());
      }
    }
    const ordered_json reservation = {{"generation", 1},
                                      {"journeyId", id},
                                      {"operationId", "start-" + id + "-g1-" + std::to_string(nanos)},
                                      {"piSessionId", session_id},
                                      {"schemaVersion", kSchema},
                                      {"status", "provisioning"},
                                      {"threadId", thread_id_of(id)}};
    // Must succeed before provision() runs: once Pi has been started, this record is what tells a
    // later run which session id to ask for.
    if (Status written =
            write_record(record_path, write_pretty(reservation), "Could not reserve Journey start operation: ");
        !written) {
      return written.failure();
    }
    after(hooks, kStepRecordWritten);
    return {};
  }

  Status provision() {
    const Result<std::filesystem::path>& home_state = context.home.state_dir();
    if (!home_state) {
      return reworded(home_state.failure(), "Could not resolve app data directory: " + home_state.error());
    }
    return provision_generation(*home_state, kProvisioningEvent, 1, session_id,
                                "Journey thread provisioning task failed: ");
  }

  // The new thread document, in memory: the thread keeps no record of what
  // was made apart from the document itself.
  Status record() {
    emit_journey_lifecycle(context.events, kProvisioningEvent, id, "verifying_authority");
    // One reading of the clock serves creation, activation and save times, so they agree exactly
    // in the first document.
    const std::string now = format_rfc3339_millis(now_utc());
    Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.home);
    if (!profile) return profile.failure();
    const std::string channel = channel_record(*profile);
    const std::string thread_id = thread_id_of(id);
    ordered_json generation =
        new_generation(now, 1, activation_receipt(now, 1, id, made, channel, thread_id), made, names);
    // The keys are listed in alphabetical order and the generation was sorted by new_generation,
    // so the text matches what sorted_keys gives on a restart. The explicit array() keeps the
    // single generation wrapped as a list, which restart needs in order to find and append
    // elements.
    thread = {{"activeGeneration", 1},
              {"createdAt", now},
              {"generations", ordered_json::array({std::move(generation)})},
              {"journeyId", id},
              {"runtimeChannel", channel},
              {"schemaVersion", kSchema},
              {"threadId", thread_id}};
    const ordered_json document = {{"savedAt", now}, {"schemaVersion", kSchema}, {"thread", thread}};
    // Serialised here, before publish() moves `thread` out as its answer.
    bytes = write_pretty(document);
    return {};
  }

  Result<ordered_json> publish() {
    const std::filesystem::path folder = document_path.parent_path();
    if (folder.empty()) return fail("Journey thread path has no parent.");
    if (Status created = create_folders(folder); !created) {
      return reworded(created.failure(), "Could not create Journey thread directory: " + created.error());
    }
    emit_journey_lifecycle(context.events, kProvisioningEvent, id, "publishing_ready_thread");
    std::filesystem::path temporary = document_path;
    // A document named "a.json" is staged as "a.json.provisioning.tmp", a different name from the
    // one a restart stages under.
    temporary.replace_extension("json.provisioning.tmp");
    if (Status published = replace_staged(
            document_path, bytes,
            {temporary, "Could not stage ready Journey thread: ", "Could not publish ready Journey thread: ", false});
        !published) {
      return published.failure();
    }
    after(hooks, kStepDocumentPublished);
    // Leaves `thread` moved from, so publish() can run only once on an object.
    return std::move(thread);
  }
};

// The next generation of a thread whose active one is ready, published as
// its active one.
struct ThreadRestart : ThreadSteps {
  using ThreadSteps::ThreadSteps;
  ordered_json document;
  std::string thread_id;
  // `next` is `prior` + 1 once recover() has let the restart go on; until then both are 0.
  uint64_t prior = 0;
  uint64_t next = 0;
  std::string operation_id;  // reserved, or taken up from an earlier run's record
  std::string session_id;

  ordered_json& stored_thread() { return document["thread"]; }

  Result<std::optional<ordered_json>> recover() {
    Result<std::filesystem::path> path = journey_thread_path(context.home, id);
    if (!path) return path.failure();
    document_path = *path;
    Result<ordered_json> stored =
        read_json(document_path, "Could not read active Journey thread: ", "Could not parse active Journey thread: ");
    if (!stored) return stored.failure();
    // Kept whole, because record() edits this copy in place and publish() writes it back, envelope
    // included.
    document = std::move(*stored);
    if (!document.is_object() || !document.contains("thread")) {
      return fail("Stored Journey thread envelope is invalid.");
    }
    ordered_json& thread = stored_thread();
    const std::string* stored_journey = json_text_member(thread, "journeyId");
    if (stored_journey == nullptr || *stored_journey != id) {
      return fail("Stored Journey thread belongs to another Journey.");
    }
    if (Status channel = validate_thread_runtime_channel(context.home, thread); !channel) return channel.failure();
    std::optional<uint64_t> active = json_non_negative_integer(json_member(thread, "activeGeneration"));
    if (!active) return fail("Stored Journey thread has no active generation.");
    // The contains() test comes first because operator[] on a missing key would insert a null
    // member into the document.
    ordered_json* active_element =
        thread.contains("generations") ? generation_element(thread["generations"], *active) : nullptr;
    if (active_element == nullptr) return fail("Stored active generation is missing.");
    const std::string* status = json_text_member(*active_element, "status");
    if (status == nullptr || *status != "ready") return fail("Only a ready active generation can be restarted.");
    // Checked before anything is reserved, so no Pi session or conversation
    // is made for a thread that could never be switched.
    const std::string* stored_thread_id = json_text_member(thread, "threadId");
    if (stored_thread_id == nullptr) return fail("Thread id is missing.");
    thread_id = *stored_thread_id;
    // The largest value has no successor: adding 1 would wrap `next` round to 0.
    if (*active == std::numeric_limits<uint64_t>::max()) {
      return fail("Stored Journey thread has no active generation.");
    }
    prior = *active;
    next = prior + 1;

    Result<std::filesystem::path> operation = journey_thread_operation_path(context.home, id);
    if (!operation) return operation.failure();
    record_path = *operation;
    if (!exists_following_links(record_path)) return std::optional<ordered_json>();
    Result<ordered_json> earlier = read_json(
        record_path, "Could not recover Journey restart operation: ", "Could not parse Journey restart operation: ");
    if (!earlier) return earlier.failure();
    const std::string* record_journey = json_text_member(*earlier, "journeyId");
    const bool same_journey = record_journey != nullptr && *record_journey == id;
    // A missing or malformed number leaves the optional empty. It then matches no generation
    // below, and such a record is refused as stale unless it has the form of a start record.
    std::optional<uint64_t> record_prior = json_non_negative_integer(json_member(*earlier, "priorGeneration"));
    std::optional<uint64_t> record_next = json_non_negative_integer(json_member(*earlier, "nextGeneration"));
    // A start record carries "generation" 1 and neither of the other two numbers, while a restart
    // record carries both of those and no "generation".
    const bool start_form = earlier->is_object() && !earlier->contains("priorGeneration") &&
                            !earlier->contains("nextGeneration") &&
                            json_non_negative_integer(json_member(*earlier, "generation")) == 1;
    // Generation 1 stays in the list after later restarts, which close generations without
    // deleting them, so a leftover start record can still be matched by its session id.
    const ordered_json* first = generation_element(thread["generations"], 1);
    const std::string* first_session = first ? json_text_member(*first, "piSessionId") : nullptr;
    const std::string* record_session = json_text_member(*earlier, "piSessionId");

    // The earlier restart was published but its record remained. With a record of 1 to 2 and an
    // active generation of 2, the switch is already done, so the thread is returned as it stands
    // and generation 3 is not made. The test against the maximum keeps the + 1 from wrapping.
    if (same_journey && record_next && *record_next == *active && record_prior &&
        *record_prior != std::numeric_limits<uint64_t>::max() && *record_prior + 1 == *record_next) {
      (void)remove_durably(record_path);
      return std::optional<ordered_json>(sorted_keys(thread));
    }
    // The earlier restart stopped before publishing: a record of 2 to 3 while 2 is still active.
    // Taking over both ids makes reserve() return at once and provision() ask for the same
    // session.
    if (same_journey && record_prior == prior && record_next == next) {
      const std::string* recorded_operation = json_text_member(*earlier, "operationId");
      if (recorded_operation == nullptr) return fail("Restart operation id is missing.");
      if (record_session == nullptr) return fail("Restart Pi authority is missing.");
      operation_id = *recorded_operation;
      session_id = *record_session;
    } else if (same_journey && start_form && record_session != nullptr && first_session != nullptr &&
               *record_session == *first_session) {
      // A provisioning that published generation 1 but was stopped before it
      // removed its record: finish it, then reserve afresh.
      if (Status removed = remove_durably(record_path); !removed) {
        return fail("Recovered Journey restart operation is stale.");
      }
    } else {
      // Any other record fits neither this generation nor a finished step, for example 1 to 2 when
      // 3 is active. It is left on disk and the restart fails before any outside work.
      return fail("Recovered Journey restart operation is stale.");
    }
    return std::optional<ordered_json>();
  }

  Status reserve() {
    // Set by recover() when it took up an earlier record, which then stays as written.
    if (!operation_id.empty()) return {};
    const uint64_t nanos = unix_nanos_now();
    const std::string stamp = lower_hex(nanos);
    operation_id = "restart-" + id + "-g" + std::to_string(next) + "-" + stamp;
    // The number of the generation being made is part of both ids: restarting "trip-7" from
    // generation 1 begins this one with "quillmar-trip-7-g2-".
    session_id = "quillmar-" + id.substr(0, 64) + "-g" + std::to_string(next) + "-" + stamp;
    if (record_path.has_parent_path()) {
      if (Status folder = create_folders(record_path.parent_path()); !folder) return folder.failure();
    }
    const ordered_json reservation = {
        {"journeyId", id},           {"nextGeneration", next},   {"operationId", operation_id},
        {"piSessionId", session_id}, {"priorGeneration", prior}, {"schemaVersion", kSchema},
        {"status", "reserved"},      {"threadId", thread_id}};
    if (Status written = write_record(record_path, write_pretty(reservation), "Could not reserve Journey restart: ");
        !written) {
      return written.failure();
    }
    after(hooks, kStepRecordWritten);
    return {};
  }

  Status provision() {
    const Result<std::filesystem::path>& home_state = context.home.state_dir();
    if (!home_state) return home_state.failure();
    return provision_generation(*home_state, kRestartEvent, next, session_id, "Journey restart task failed: ");
  }

  // The new generation checked against its reservation and written into
  // the document, the prior one closed (in memory, as for provisioning).
  Status record() {
    emit_journey_lifecycle(context.events, kRestartEvent, id, "verifying_replacement");
    // provision_pi_session returns the id Pi reported without comparing it, so it is held against
    // the reservation here, before the document in memory is changed. Otherwise the published
    // generation could name a session that the record does not.
    if (made.pi_session_id != session_id) return fail("Pi restart authority diverged from its reservation.");
    const std::string now = format_rfc3339_millis(now_utc());
    Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(context.home);
    if (!profile) return profile.failure();
    const std::string channel = channel_record(*profile);
    ordered_json generation =
        new_generation(now, next, activation_receipt(now, next, id, made, channel, thread_id), made, names);

    ordered_json& thread = stored_thread();
    if (!thread["generations"].is_array()) return fail("Stored Journey generations are invalid.");
    // Looked up again because the pointer found in recover() was local to it. The closing fields
    // are set before the push_back below, which may move the elements and leave this pointer
    // dangling.
    ordered_json* closing = generation_element(thread["generations"], prior);
    if (closing == nullptr) return fail("Stored active generation disappeared.");
    (*closing)["status"] = "inactive";
    (*closing)["closedAt"] = now;
    thread["generations"].push_back(std::move(generation));
    // The prior generation is now inactive and the new one is in the list, so the document again
    // has its active number pointing at a ready element.
    thread["activeGeneration"] = next;
    thread["runtimeChannel"] = channel;
    document["savedAt"] = now;
    return {};
  }

  Result<ordered_json> publish() {
    emit_journey_lifecycle(context.events, kRestartEvent, id, "switching_generation");
    const std::string bytes = write_pretty(sorted_keys(document));
    std::filesystem::path temporary = document_path;
    // The operation id is part of the temporary's name, so a resumed restart, which keeps its id,
    // stages under the same name as the run it continues.
    temporary.replace_extension("json." + operation_id + ".tmp");
    if (Status published = replace_staged(
            document_path, bytes,
            {temporary, "Could not stage restarted Journey thread: ", "Could not publish restarted Journey thread: "});
        !published) {
      return published.failure();
    }
    after(hooks, kStepDocumentPublished);
    // Sorted like the published text, and like the answer recover() gives for a restart that was
    // already finished.
    return sorted_keys(stored_thread());
  }
};

}  // namespace

Result<ordered_json> provision_journey_thread(const LifecycleContext& context, JourneyProvisioningState& state,
                                              std::string_view journey_id, std::string_view journey_name,
                                              const LifecycleHooks& hooks) {
  // Comes first because the lease, the events and the paths all use the sanitized id, not the raw
  // argument.
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  // A local held until the function returns, so it covers every step. A second call for the same
  // Journey fails here before it reads or writes any thread file.
  Result<JourneyProvisioningLease> lease = take_journey_lifecycle_lease(
      state, *id, "Could not inspect active Journey provisioning.", "This Journey is already being started.");
  if (!lease) return lease.failure();
  // Sent before recover() looks at the disk, so listeners receive it even when the stored thread
  // is simply returned.
  emit_journey_lifecycle(context.events, kProvisioningEvent, *id, "reserving_operation");
  ThreadProvisioning steps(context, hooks, *id, journey_name);
  return run_lifecycle_steps(steps);
}

Result<ordered_json> restart_journey_thread(const LifecycleContext& context, JourneyProvisioningState& state,
                                            std::string_view journey_id, std::string_view journey_name,
                                            const LifecycleHooks& hooks) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  // Uses the same `state` type and lease function as provisioning, differing in the error texts;
  // it must be held before recover() reads the document that publish() later replaces.
  Result<JourneyProvisioningLease> lease =
      take_journey_lifecycle_lease(state, *id, "Could not inspect active Journey lifecycle operation.",
                                   "This Journey already has an active lifecycle operation.");
  if (!lease) return lease.failure();
  emit_journey_lifecycle(context.events, kRestartEvent, *id, "reserving_generation");
  ThreadRestart steps(context, hooks, *id, journey_name);
  // `steps` refers to `*id`, which is declared earlier and therefore destroyed later, as is the
  // lease.
  return run_lifecycle_steps(steps);
}

}  // namespace quillmar
