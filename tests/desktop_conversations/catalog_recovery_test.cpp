// The catalog load and the recoveries that need neither Pi nor the host:
// completed operations, refusals, the lease, and deletions.
#include "desktop_conversations/catalog_recovery.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "conversation_authority/catalog.h"
#include "conversation_authority/catalog_fixture.h"
#include "desktop_conversations/offline_fixture.h"
#include "desktop_conversations/pending_record_fixture.h"
#include "desktop_conversations/pending_records.h"
#include "gtest/gtest.h"
#include "main/app_parts.h"
#include "runtime_channel/runtime_channel.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::catalog_entry;
using testing::catalog_generation;
using testing::catalog_of;
using testing::read_text;
using testing::write_file;

// Sets up the three pending records a load looks for. A test saves records and a catalog, runs the
// load command, then checks the answer and which files are left. Where it matters, it also checks
// that Pi left no log and the host was not used.
class CatalogRecovery : public testing::OfflineDesktopTest {
 protected:
  fs::path creation_file() const { return space() / kPendingCreationFileName; }
  fs::path reset_file() const { return space() / kPendingResetFileName; }
  fs::path deletion_file() const { return space() / kPendingDeletionFileName; }

  Result<ordered_json> load(const std::string& journey = "journey-1") {
    return run("load_desktop_conversation_catalog", {{"journeyId", journey}});
  }
  void save(const fs::path& path, const ordered_json& record) { write_file(path, serialize_pending_record(record)); }

  // The entry a provisioned creation publishes.
  static ordered_json published_entry() {
    // Derived from the same provisioned record the tests save, so a catalog with this entry shows
    // a creation that was published but whose record was not yet removed.
    return *desktop_conversation_entry_from_creation(testing::provisioned_creation(), "journey-1");
  }

  // Picks a channel name that differs from this build's, whichever channel the tests are built
  // for.
  std::string other_channel() const { return channel_record_name(build_channel()) == "user" ? "development" : "user"; }
};

TEST_F(CatalogRecovery, ACompletedCreationIsRemovedWithNoPiRunAndNoHostRequest) {
  save_catalog(catalog_of({published_entry(), catalog_entry()}));
  const std::string catalog_bytes = read_text(catalog_file());
  // The record at its bound of 65,536 bytes, padded with white space.
  std::string bytes = serialize_pending_record(testing::provisioned_creation());
  // Trailing white space counts toward the size but does not spoil the JSON. One byte more is
  // refused in the storage test below.
  bytes.append(kPendingCreationMaxBytes - bytes.size(), ' ');
  write_file(creation_file(), bytes);

  Result<ordered_json> catalog = load();
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  // Removing the record must not alter the catalog, neither the published entry nor the unrelated
  // one.
  EXPECT_EQ(serialize_desktop_conversation_catalog(*catalog), catalog_bytes);
  EXPECT_FALSE(fs::exists(creation_file()));
  EXPECT_FALSE(fs::exists(pi_log));
  EXPECT_EQ(host_uses, 0);
}

TEST_F(CatalogRecovery, ACreationWhoseEntryChangedSinceConflictsOnEveryLoad) {
  ordered_json changed = published_entry();
  // The entry still has the creation's conversation id but is no longer equal to what the record
  // would publish, so the load cannot take the creation as completed.
  changed["messageCount"] = 3;
  save_catalog(catalog_of({changed}));
  save(creation_file(), testing::provisioned_creation());
  const std::string record_bytes = read_text(creation_file());
  // The second pass shows that the refusal is stable. If the first load removed or rewrote the
  // record, the conflict would vanish without being settled.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(text(load()), kCompletedCreationConflicts);
    EXPECT_EQ(read_text(creation_file()), record_bytes);
  }
  EXPECT_EQ(host_uses, 0);
}

TEST_F(CatalogRecovery, PendingCreationStorageAndChannel) {
  const std::string invalid = "Pending Desktop Conversation creation storage is invalid.";
  const std::vector<std::pair<const char*, std::function<void()>>> arrangements = {
      {"65,537 bytes",
       [&] {
         std::string bytes = serialize_pending_record(testing::provisioned_creation());
         // The record and its padding come to 65,537 bytes. The record itself is valid, so only
         // the size can cause the refusal.
         write_file(creation_file(), bytes + std::string(kPendingCreationMaxBytes + 1 - bytes.size(), ' '));
       }},
      {"a link to a small record",
       [&] {
         // The link leads to a valid and small record, so the refusal is due to the link and not
         // to the content.
         save(root / "elsewhere.json", testing::provisioned_creation());
         fs::create_symlink(root / "elsewhere.json", creation_file());
       }},
      {"a folder", [&] { fs::create_directory(creation_file()); }},
  };
  for (const auto& [name, arrange] : arrangements) {
    // remove_all deletes a link itself and not its target, and also handles a file or a folder, so
    // each arrangement finds the name free.
    fs::remove_all(creation_file());
    arrange();
    EXPECT_EQ(text(load()), invalid) << name;
  }
  fs::remove_all(creation_file());
  write_file(creation_file(), "{not json");
  EXPECT_EQ(text(load()), "Pending Desktop Conversation creation is malformed.");

  ordered_json other = testing::reserved_creation();
  // The record is otherwise well formed, so the channel alone decides. It is kept for the channel
  // it belongs to, and Pi is not run for it.
  other["runtimeChannel"] = other_channel();
  save(creation_file(), other);
  EXPECT_EQ(text(load()), "Pending Desktop Conversation creation belongs to another runtime channel.");
  EXPECT_TRUE(fs::exists(creation_file()));
  EXPECT_FALSE(fs::exists(pi_log));
}

TEST_F(CatalogRecovery, AFailedCreationRecoveryStopsTheResetAndDeletionRecoveries) {
  save_catalog(catalog_of({catalog_entry()}));
  // A folder at the record's name makes the creation recovery fail, and it is the first of the
  // three to run.
  fs::create_directory(creation_file());
  // A completed reset and a finished deletion that the later recoveries
  // would remove.
  save(reset_file(), testing::provisioned_reset());
  save(deletion_file(), testing::deletion_of(catalog_entry("conversation-gone", "thread-gone")));
  EXPECT_EQ(text(load()), "Pending Desktop Conversation creation storage is invalid.");
  EXPECT_TRUE(fs::exists(reset_file()));
  EXPECT_TRUE(fs::exists(deletion_file()));
}

TEST_F(CatalogRecovery, WhileALeaseIsHeldTheStoredCatalogIsAnsweredAndNoPendingFileIsTouched) {
  save_catalog(catalog_of({catalog_entry()}));
  save(creation_file(), testing::provisioned_creation());
  save(deletion_file(), testing::deletion_of(catalog_entry(), "reserved"));
  const std::string creation_bytes = read_text(creation_file());
  {
    // The lease is held until the end of this block and stands for another operation at work on
    // the same Journey. A recovery that ran now could act on records which that operation still
    // needs.
    Result<JourneyProvisioningLease> lease =
        take_journey_lifecycle_lease(app.states().journey_provisioning, "journey-1", "poisoned", "present");
    ASSERT_TRUE(lease.ok());
    Result<ordered_json> catalog = load();
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    // The answer is the plain stored catalog, without the entry that the pending creation would
    // add.
    EXPECT_EQ(*catalog, *load_desktop_conversation_catalog_at(catalog_file(), "journey-1"));
    EXPECT_EQ(read_text(creation_file()), creation_bytes);
    EXPECT_TRUE(fs::exists(deletion_file()));
  }
  // Once the lease is gone the load recovers again (and fails on the
  // creation, whose entry is not published and whose Pi file is absent).
  EXPECT_NE(text(load()), "ok");
}

TEST_F(CatalogRecovery, AnInvalidJourneyIdFailsBeforeTheLease) {
  EXPECT_EQ(text(load("journey/1")), "Journey id contains unsupported characters.");
  // No Journey was registered for the bad id, so the id is judged before any lease state is made
  // for it.
  EXPECT_TRUE(app.states().journey_provisioning.journeys.empty());
}

TEST_F(CatalogRecovery, AResetAlreadyPublishedIsRemovedOnlyInPhaseProvisioned) {
  ordered_json catalog = catalog_of({catalog_entry()});
  ordered_json scratch = catalog;
  const ordered_json record = testing::provisioned_reset();
  // Applies the reset before the catalog is saved, which gives the state of a reset that was
  // published but whose record is still there.
  ASSERT_TRUE(apply_desktop_conversation_reset(scratch, record, "journey-1").ok());
  save_catalog(scratch);
  const std::string catalog_bytes = read_text(catalog_file());

  // The catalog already shows the reset, yet a record in phase reserved does not count as its
  // source, so the load reports a conflict and keeps the record.
  save(reset_file(), testing::reserved_reset());
  EXPECT_EQ(text(load()), kCompletedResetConflicts);
  EXPECT_TRUE(fs::exists(reset_file()));

  ordered_json other_file = record;
  // The phase is right this time but the session file is not the one in the catalog, so the record
  // describes a different reset.
  other_file["piSessionFile"] = "/state/pi-sessions/other.jsonl";
  save(reset_file(), other_file);
  EXPECT_EQ(text(load()), kCompletedResetConflicts);

  save(reset_file(), record);
  Result<ordered_json> loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(fs::exists(reset_file()));
  EXPECT_EQ(read_text(catalog_file()), catalog_bytes);
  EXPECT_FALSE(fs::exists(pi_log));
  EXPECT_EQ(host_uses, 0);
}

// --- Deletion ----------------------------------------------------------------

class DeletionRecovery : public CatalogRecovery {
 protected:
  fs::path sessions() const { return state / "pi-sessions"; }
  fs::path segments() const { return state / "conversation-segments" / "journey-1" / "thread-a"; }
  fs::path projections() const {
    return state / "dedicated-journey-conversations" / "journey-1" / "threads" / "thread-a";
  }

  // The entry of "conversation-a" with two generations whose session files
  // lie in "pi-sessions", and its files on disk.
  ordered_json arrange_entry() {
    ordered_json entry = catalog_entry();
    entry["authority"]["activeGeneration"] = 2;
    // A braced list of objects becomes a JSON array here, because its elements are not pairs of a
    // name and a value.
    entry["authority"]["generations"] = {catalog_generation(1, "inactive"), catalog_generation(2, "ready")};
    // Taken by reference, so the path set in the loop is written into the entry. The record made
    // from it later names files that really exist.
    for (ordered_json& generation : entry["authority"]["generations"]) {
      const fs::path file = sessions() / (generation["piSessionId"].get<std::string>() + ".jsonl");
      generation["piSessionFile"] = file.string();
      testing::put_file(file, "{}\n");
    }
    testing::put_file(segments() / "manifest.json", "{}");
    testing::put_file(segments() / "segment-1" / "projection.json", "{}");
    testing::put_file(projections() / "generation-1.json", "{}");
    return entry;
  }
  // Keeps the order of the generations, so index 0 is the file of generation 1, which a recovery
  // removes first.
  std::vector<fs::path> files_of(const ordered_json& entry) const {
    std::vector<fs::path> files;
    for (const ordered_json& g : entry["authority"]["generations"])
      files.push_back(g["piSessionFile"].get<std::string>());
    return files;
  }
  void expect_removed(const ordered_json& entry) {
    for (const fs::path& file : files_of(entry)) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(segments()));
    EXPECT_FALSE(fs::exists(projections()));
    // Only the thread's own folder may go. The Journey's folder above it can hold other threads.
    EXPECT_TRUE(fs::exists(state / "conversation-segments" / "journey-1"));
    EXPECT_FALSE(fs::exists(deletion_file()));
  }

  // Runs the load in a forked child on a fresh core, killed with SIGKILL
  // right after `step`; true when it died there.
  bool killed_after(std::string_view step) {
    pid_t pid = fork();
    // The child builds its own app and shares only the files on disk with the parent, as a
    // restarted program would. If the step is not reached, it leaves with _exit and so does not go
    // on to run the rest of the test program.
    if (pid == 0) {
      testing::FakeDesktop child_desktop;
      App child{child_desktop};
      BoundHome home = child.bound_home();
      DesktopLifecycleContext context = desktop_lifecycle_context(child, home);
      context.hooks.after_step = [step](std::string_view at) {
        // SIGKILL cannot be caught, so no destructor or clean-up code runs and the disk stays
        // exactly as the step left it.
        if (at == step) ::kill(::getpid(), SIGKILL);
      };
      (void)load_desktop_conversation_catalog(context, child.states().journey_provisioning, "journey-1");
      ::_exit(3);
    }
    // Starting from 0 means that a failed wait reads as a normal exit and the function returns
    // false.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

TEST_F(DeletionRecovery, SolvanDeletedWithTheEntryGoneRemovesTheFilesAndLeavesTheCatalog) {
  const ordered_json entry = arrange_entry();
  // The catalog holds only another conversation, so there is no entry left to remove and the
  // catalog must not be rewritten with other content.
  save_catalog(catalog_of({catalog_entry("conversation-b", "thread-b")}));
  const std::string catalog_bytes = read_text(catalog_file());
  // The record at its bound of 262,144 bytes.
  std::string bytes = serialize_pending_record(testing::deletion_of(entry));
  bytes.append(kPendingDeletionMaxBytes - bytes.size(), '\n');
  write_file(deletion_file(), bytes);

  Result<ordered_json> catalog = load();
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  EXPECT_EQ(serialize_desktop_conversation_catalog(*catalog), catalog_bytes);
  EXPECT_EQ(read_text(catalog_file()), catalog_bytes);
  expect_removed(entry);
  EXPECT_EQ(host_uses, 0);
}

TEST_F(DeletionRecovery, AKillAfterEachRemovalIsFinishedByTheNextLoad) {
  // Each step is a point between two removals. The next load has to accept that some files are
  // already gone and carry on with the others.
  for (std::string_view step :
       {kStepCatalogWritten, kStepPiSessionFileRemoved, kStepSegmentsRemoved, kStepProjectionsRemoved}) {
    SCOPED_TRACE(std::string(step));
    const ordered_json entry = arrange_entry();
    save_catalog(catalog_of({entry, catalog_entry("conversation-b", "thread-b")}));
    save(deletion_file(), testing::deletion_of(entry));
    ASSERT_TRUE(killed_after(step));
    // The record outlives every one of these steps. Were it removed earlier, the next load would
    // not know which files are still to be deleted.
    EXPECT_TRUE(fs::exists(deletion_file()));

    Result<ordered_json> catalog = load();
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    // Compared by value, because the equality of ordered_json also depends on the order of the
    // members.
    EXPECT_TRUE(json_values_equal(*catalog, catalog_of({catalog_entry("conversation-b", "thread-b")})));
    expect_removed(entry);
  }
}

TEST_F(DeletionRecovery, AnEntryThatGainedAGenerationIsStaleAndNothingIsRemoved) {
  const ordered_json entry = arrange_entry();
  ordered_json grown = entry;
  // Generation 2 is closed and generation 3 becomes the active one, so the conversation went on
  // after the deletion was recorded. The record knows two generations and the catalog three, and
  // finishing it would delete a conversation that has changed since.
  grown["authority"]["generations"][1]["status"] = "inactive";
  grown["authority"]["generations"][1]["closedAt"] = testing::kCatalogStamp;
  grown["authority"]["generations"].push_back(catalog_generation(3, "ready"));
  grown["authority"]["activeGeneration"] = 3;
  save_catalog(catalog_of({grown}));
  const std::string catalog_bytes = read_text(catalog_file());
  save(deletion_file(), testing::deletion_of(entry));

  EXPECT_EQ(text(load()), kDeletionTargetStale);
  EXPECT_EQ(read_text(catalog_file()), catalog_bytes);
  for (const fs::path& file : files_of(entry)) EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(segments()));
  EXPECT_TRUE(fs::exists(projections()));
  EXPECT_TRUE(fs::exists(deletion_file()));
}

// In phase reserved nothing shows that the deletion went through, so a load removes neither files
// nor the record. The sentence depends on the catalog: one while the entry is still there, another
// once it is gone.
TEST_F(DeletionRecovery, AReservedRecordIsNeverFinished) {
  const ordered_json entry = arrange_entry();
  save_catalog(catalog_of({entry}));
  save(deletion_file(), testing::deletion_of(entry, "reserved"));
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(text(load()), kDeletionUnavailable);
  for (const fs::path& file : files_of(entry)) EXPECT_TRUE(fs::exists(file));
  save_catalog(catalog_of(ordered_json::array()));
  EXPECT_EQ(text(load()), kReservedDeletionTargetUnavailable);
  EXPECT_TRUE(fs::exists(deletion_file()));
  EXPECT_TRUE(fs::exists(segments()));
}

TEST_F(DeletionRecovery, StorageAndGenerationsOfTheRecord) {
  const ordered_json entry = arrange_entry();
  // With the entry gone, a valid record would be finished by the load, so each refusal below comes
  // from the record itself.
  save_catalog(catalog_of(ordered_json::array()));
  const std::string bytes = serialize_pending_record(testing::deletion_of(entry));
  const std::vector<std::pair<const char*, std::function<void()>>> storage = {
      {"262,145 bytes",
       [&] { write_file(deletion_file(), bytes + std::string(kPendingDeletionMaxBytes + 1 - bytes.size(), ' ')); }},
      {"a folder", [&] { fs::create_directory(deletion_file()); }},
      {"a link",
       [&] {
         write_file(root / "deletion.json", bytes);
         fs::create_symlink(root / "deletion.json", deletion_file());
       }},
  };
  for (const auto& [name, arrange] : storage) {
    fs::remove_all(deletion_file());
    arrange();
    EXPECT_EQ(text(load()), kDeletionStorageInvalid) << name;
  }
  fs::remove_all(deletion_file());

  // The numbers become 1 and 3, which leaves a gap.
  ordered_json gap = entry;
  gap["authority"]["generations"][1]["generation"] = 3;
  // Two generations with the same session id would both point to one session.
  ordered_json repeated = entry;
  repeated["authority"]["generations"][1]["piSessionId"] = entry["authority"]["generations"][0]["piSessionId"];
  ordered_json many = entry;
  // Adds generations 3 to 101, which is 99 more, so the record has 101. The numbers run on without
  // a gap, unlike in the first case.
  for (uint64_t n = 3; n <= 101; ++n) many["authority"]["generations"].push_back(catalog_generation(n, "inactive"));
  for (const ordered_json& broken : {gap, repeated, many}) {
    save(deletion_file(), testing::deletion_of(broken));
    EXPECT_EQ(text(load()), kDeletionGenerationsInvalid);
  }
  // The generations are judged before the first removal, so a broken record costs no file.
  for (const fs::path& file : files_of(entry)) EXPECT_TRUE(fs::exists(file));
}

TEST_F(DeletionRecovery, SessionFilesOutsidePiSessionsAreRefusedAndKept) {
  fs::create_directories(user / ".pi" / "agent" / "sessions");
  const fs::path own = user / ".pi" / "agent" / "sessions" / "pi-thread-a-2.jsonl";
  // This path leads back into pi-sessions, but it is refused all the same because it gets there
  // through a parent step.
  const fs::path dotted = sessions() / ".." / "pi-sessions" / "pi-thread-a-2.jsonl";
  for (const fs::path& outside : {own, dotted}) {
    SCOPED_TRACE(outside.string());
    ordered_json entry = arrange_entry();
    entry["authority"]["generations"][1]["piSessionFile"] = outside.string();
    testing::put_file(outside, "{}\n");
    save_catalog(catalog_of(ordered_json::array()));
    save(deletion_file(), testing::deletion_of(entry));
    EXPECT_EQ(text(load()), kDeletionPiPathEscaped);
    EXPECT_FALSE(fs::exists(files_of(entry)[0]));  // the one inside went first
    EXPECT_TRUE(fs::exists(outside));
    // The recovery stops at the refused path, so the segments, which come after the session files,
    // are not reached and the record stays for a later load.
    EXPECT_TRUE(fs::exists(segments()));
    EXPECT_TRUE(fs::exists(deletion_file()));
  }
}

TEST_F(DeletionRecovery, ALinkOrAFolderInPiSessionsIsNotRemoved) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"a link",
       [&](const fs::path& at) {
         testing::put_file(root / "target.jsonl", "{}\n");
         fs::create_symlink(root / "target.jsonl", at);
       }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    const ordered_json entry = arrange_entry();
    const fs::path first = files_of(entry)[0];
    // The regular file of generation 1 makes way for a link or a folder of the same name, so the
    // path is right and only the kind of file is wrong.
    fs::remove(first);
    make(first);
    save_catalog(catalog_of(ordered_json::array()));
    save(deletion_file(), testing::deletion_of(entry));
    EXPECT_EQ(text(load()), kDeletionPiStorageInvalid);
    // symlink_status looks at the link itself. A plain exists would follow it and could not tell
    // whether the link was still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(first)));
    // Generation 1 fails first, so the file of generation 2 is not touched.
    EXPECT_TRUE(fs::exists(files_of(entry)[1]));
    EXPECT_TRUE(fs::exists(deletion_file()));
    // Frees the name for the next round, in which arrange_entry writes a regular file there again.
    // Removing the target afterwards does no harm in the folder case, where there is none.
    fs::remove_all(first);
    fs::remove(root / "target.jsonl");
  }
}

}  // namespace
}  // namespace quillmar
