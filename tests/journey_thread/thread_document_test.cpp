/*
 * Checks the store for Journey threads: the names derived for a Journey, the lease that admits one
 * operation per Journey, the lifecycle event, and the load and save commands. The command tests
 * run against a bound home and compare the document on disk with what was passed in. A save stages
 * a temporary file, flushes and closes it, renames it over the document and then flushes the
 * folder. Faults at these steps show up to which point the previous document survives.
 */
#include "journey_thread/thread_store.h"
#include "main/app_calls.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "journey_thread/journey_fixture.h"
#include "journey_thread/journey_thread.h"
#include "journey_thread/lifecycle_lease.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The session name is cut so that the whole has at most 80 characters, the conversation name at
// most 100. The suffix for generation 1 takes 26 of them, which leaves 54 and 74; generation 12
// needs one more and leaves 53 and 73.
TEST(DedicatedNativeNames, WordsAreJoinedAndCutBeforeTheSuffix) {
  const std::string dot = "\u00B7";
  const std::string g1 = " " + dot + " Quillmar " + dot + " Generation 1";
  const std::string g12 = " " + dot + " Quillmar " + dot + " Generation 12";
  struct Case {
    std::string name;
    uint64_t generation;
    std::string pi;
    std::string solvan;
  };
  const std::string letters(100, 'a');
  // 53 letters, a blank, then more: the cut at 54 ends on the blank.
  const std::string blank_at_cut = std::string(53, 'b') + " " + std::string(40, 'c');
  // White space beyond ASCII, such as U+2003 and U+3000, separates words too, and a name made of
  // nothing else becomes "Journey". In the last row the cut at 54 ends on the blank, which is
  // dropped, so 53 letters remain. The cut at 74 falls among the c's, so the conversation name
  // keeps its blank.
  const Case cases[] = {
      {"  Kitchen   garden\tbeds  ", 1, "Kitchen garden beds" + g1, "Kitchen garden beds" + g1},
      {"", 1, "Journey" + g1, "Journey" + g1},
      {" \t\n\u3000", 1, "Journey" + g1, "Journey" + g1},
      {"Tea\u2003Room", 1, "Tea Room" + g1, "Tea Room" + g1},
      {letters, 1, std::string(54, 'a') + g1, std::string(74, 'a') + g1},
      {letters, 12, std::string(53, 'a') + g12, std::string(73, 'a') + g12},
      {blank_at_cut, 1, std::string(53, 'b') + g1, blank_at_cut.substr(0, 74) + g1},
  };
  for (const Case& c : cases) {
    DedicatedNativeNames names = dedicated_native_names(c.name, c.generation);
    EXPECT_EQ(names.pi_session_name, c.pi) << c.name;
    EXPECT_EQ(names.solvan_conversation_name, c.solvan) << c.name;
  }
  // Characters, not bytes: 60 two-byte letters keep 54 of them.
  std::string accented;
  // Each of these letters takes two bytes in UTF-8. A cut by bytes would keep 27 of them for the
  // session name and 37 for the conversation name; by characters, 54 are kept in the one and all
  // 60 fit in the other.
  for (int i = 0; i < 60; ++i) accented += "\u00E9";
  std::string kept;
  for (int i = 0; i < 54; ++i) kept += "\u00E9";
  EXPECT_EQ(dedicated_native_names(accented, 1).pi_session_name, kept + g1);
  EXPECT_EQ(dedicated_native_names(accented, 1).solvan_conversation_name, accented + g1);
}

// A Journey's id stays in `state.journeys` as long as its lease lives, and the lease takes it out
// again when it is destroyed. The state therefore has to outlive its leases, which is why it is
// declared first.
TEST(JourneyLifecycleLease, OneOperationPerJourneyUntilTheLeaseIsDropped) {
  JourneyProvisioningState state;
  const char* poisoned = "Could not inspect active Journey provisioning.";
  const char* present = "This Journey is already being started.";
  {
    Result<JourneyProvisioningLease> first = take_journey_lifecycle_lease(state, "garden", poisoned, present);
    ASSERT_TRUE(first.ok()) << first.error();
    Result<JourneyProvisioningLease> second = take_journey_lifecycle_lease(state, "garden", poisoned, present);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), present);
    EXPECT_EQ(state.journeys.count("garden"), 1u);  // the first stays
    // Another Journey isn't held up. This lease is a temporary that ends with the statement, so
    // its id is gone again at once.
    EXPECT_TRUE(take_journey_lifecycle_lease(state, "orchard", poisoned, present).ok());
  }
  EXPECT_TRUE(state.journeys.empty());
  EXPECT_TRUE(take_journey_lifecycle_lease(state, "garden", poisoned, present).ok());
}

TEST(JourneyLifecycleLease, APoisonedStateRefusesAndKeepsItsIds) {
  JourneyProvisioningState state;
  Result<JourneyProvisioningLease> lease = take_journey_lifecycle_lease(state, "garden", "poisoned", "present");
  ASSERT_TRUE(lease.ok());
  // Nobody holds "orchard", so its refusal comes from the poison alone. The lease for "garden" was
  // taken before; when it is dropped below, the poisoned state keeps the id.
  state.mutex.poison();
  Result<JourneyProvisioningLease> refused = take_journey_lifecycle_lease(state, "orchard", "poisoned", "present");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "poisoned");
  { JourneyProvisioningLease dropped = std::move(lease).value(); }
  EXPECT_EQ(state.journeys.count("garden"), 1u);
}

TEST(JourneyLifecycleEvents, CarryTheJourneyAndThePhaseInOrder) {
  testing::FakeDesktop desktop;
  App app{desktop};
  emit_journey_lifecycle(app.events(), kRestartEvent, "garden", "reserving_generation");
  ASSERT_EQ(desktop.events.size(), 1u);
  EXPECT_EQ(desktop.events[0].first, "quillmar-journey-restart");
  // The dump keeps the order in which the members were added, so this pins the order of the keys
  // as well as their values.
  EXPECT_EQ(ordered_json(desktop.events[0].second).dump(), R"({"journeyId":"garden","phase":"reserving_generation"})");
}

// ---- The commands, with a bound home ----

class JourneyThreadCommands : public testing::BoundHomeFixture {
 protected:
  fs::path document_path(const std::string& id = "garden") const { return state / "journey-threads" / (id + ".json"); }

  // `extra_thread` is pasted unescaped behind the last member of the thread object, so it has to
  // begin with a comma, as in `,"activeGeneration":2`. The default gives a thread with no
  // `runtimeChannel`.
  static std::string document(const std::string& journey_id, const std::string& extra_thread = "") {
    return R"({"schemaVersion":"1.0.0","savedAt":"2026-01-01T00:00:00.000Z","thread":{"journeyId":")" + journey_id +
           R"(","threadId":"quillmar-thread-)" + journey_id + "\"" + extra_thread + "}}";
  }

  Result<ordered_json> load(const std::string& id) { return run("load_journey_thread", {{"journeyId", id}}); }
  // The payload travels as a JSON string and not as an object, which is what allows its exact
  // bytes to be stored.
  Result<ordered_json> save(const std::string& id, const std::string& payload) {
    return run("save_journey_thread", {{"journeyId", id}, {"payload", payload}});
  }
  // Lists whatever lies beside the document, temporary files included. The iterator throws when
  // the folder doesn't exist, so a save has to come first.
  std::vector<std::string> thread_folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(document_path().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(JourneyThreadCommands, PathsLieInThePerHomeStateFolder) {
  EXPECT_EQ(*journey_thread_path(testing::call_home(app), "garden"), document_path());
  EXPECT_EQ(*journey_thread_operation_path(testing::call_home(app), "garden"),
            state / "journey-thread-operations" / "garden.json");
  EXPECT_EQ(journey_thread_operation_path(testing::call_home(app), "a/b").error(),
            "Journey id contains unsupported characters.");
  // Without the binding file the home can't be resolved. The last check below passes a bad id in
  // that same state and still gets the message about the id, so the id is checked before the home.
  fs::remove(binding_path());
  EXPECT_EQ(journey_thread_operation_path(testing::call_home(app), "garden").error(),
            "Could not resolve app data directory: Quillmar is unbound. Choose a Solvan home made for Quillmar.");
  EXPECT_EQ(journey_thread_path(testing::call_home(app), "a/b").error(), "Journey id contains unsupported characters.");
}

TEST_F(JourneyThreadCommands, SavedBytesComeBackExactly) {
  // A Journey without a document is no error: the load succeeds with null.
  Result<ordered_json> missing = load("garden");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_TRUE(missing->is_null());

  // Parsing this and writing it anew would lose the spacing and the final newline. The channel
  // "user" is that of the build under test, so it passes the build check.
  const std::string odd =
      "{ \"schemaVersion\" : \"1.0.0\",\n  \"extra\": [1, 2],\n  \"thread\": {\"journeyId\": "
      "\"garden\", \"runtimeChannel\": \"user\", \"generations\": 7}\n}\n";
  for (const std::string& payload : {document("garden"), odd}) {
    Result<ordered_json> saved = save("garden", payload);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(read_file(document_path()), payload);
    EXPECT_EQ(thread_folder_names(), std::vector<std::string>{"garden.json"});  // no temporary left
    Result<ordered_json> loaded = load("garden");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // ordered_json(payload) is a JSON string that holds the text; nothing is parsed here. A load
    // hands back the stored text in the same form.
    EXPECT_EQ(*loaded, ordered_json(payload));
  }
}

TEST_F(JourneyThreadCommands, ADocumentIsFoundThroughALink) {
  // A load follows a link, whereas read_journey_thread_document refuses one.
  fs::create_directories(document_path().parent_path());
  write_file(root / "elsewhere.json", document("garden"));
  fs::create_symlink(root / "elsewhere.json", document_path());
  Result<ordered_json> loaded = load("garden");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, ordered_json(document("garden")));

  fs::remove(document_path());
  fs::create_symlink(root / "nowhere.json", document_path());  // dangling: nothing there
  loaded = load("garden");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->is_null());
}

TEST_F(JourneyThreadCommands, StoredDocumentsAreChecked) {
  const std::string invalid = "Stored Journey thread authority is invalid.";
  const std::string other_build =
      "This conversation belongs to another Quillmar build: it was made by the development build, and this is the "
      "user build.";
  struct Case {
    std::string name;
    std::string stored;
    std::string error;  // a prefix of the failure
  };
  // Broken JSON and bytes that aren't UTF-8 fail with different messages, parse and load. The
  // parse and load rows give just the start of the message, since the detail behind the colon
  // isn't fixed here.
  const Case cases[] = {
      {"another Journey", document("orchard"), invalid},
      {"another schema", R"({"schemaVersion":"1.0.1","thread":{"journeyId":"garden"}})", invalid},
      {"a numeric schema", R"({"schemaVersion":1,"thread":{"journeyId":"garden"}})", invalid},
      {"no thread", R"({"schemaVersion":"1.0.0"})", invalid},
      {"a numeric Journey id", R"({"schemaVersion":"1.0.0","thread":{"journeyId":7}})", invalid},
      {"not JSON", "{\"schemaVersion\":", "Could not parse Journey thread: "},
      {"not UTF-8", "{\"a\":\"\xff\"}", "Could not load Journey thread: "},
      {"made by another build", document("garden", R"(,"runtimeChannel":"development")"), other_build},
  };
  fs::create_directories(document_path().parent_path());
  for (const Case& c : cases) {
    // Written straight to the disk, because a save would refuse such documents.
    write_file(document_path(), c.stored);
    Result<ordered_json> loaded = load("garden");
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().substr(0, c.error.size()), c.error) << c.name << ": " << loaded.error();
  }
}

TEST_F(JourneyThreadCommands, RefusedPayloadsLeaveTheDocumentAlone) {
  ASSERT_TRUE(save("garden", document("garden")).ok());
  const std::string mismatch = "Journey thread authority does not match the requested Journey.";
  struct Case {
    std::string name;
    std::string journey_id;
    std::string payload;
    std::string error;  // a prefix of the failure
  };
  // What a load calls an invalid authority, a save reports as a mismatch with the requested
  // Journey. In the last row the payload names the same id as the request, so the rule on
  // characters is what refuses it.
  const Case cases[] = {
      {"no thread", "garden", R"({"schemaVersion":"1.0.0"})", mismatch},
      {"another Journey", "garden", document("orchard"), mismatch},
      {"another schema", "garden", R"({"schemaVersion":"2.0.0","thread":{"journeyId":"garden"}})", mismatch},
      {"not JSON", "garden", "not json", "Could not parse Journey thread: "},
      {"another build", "garden", document("garden", R"(,"runtimeChannel":"development")"),
       "This conversation belongs to another Quillmar build"},
      {"a slash in the id", "gar/den", document("gar/den"), "Journey id contains unsupported characters."},
  };
  for (const Case& c : cases) {
    Result<ordered_json> saved = save(c.journey_id, c.payload);
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error().substr(0, c.error.size()), c.error) << c.name << ": " << saved.error();
    EXPECT_EQ(read_file(document_path()), document("garden")) << c.name;
  }
  // A slash taken literally would have made a folder "gar" with den.json in it.
  EXPECT_FALSE(fs::exists(state / "journey-threads" / "gar"));
  EXPECT_EQ(load("gar/den").error(), "Journey id contains unsupported characters.");
}

TEST_F(JourneyThreadCommands, AFailedWriteKeepsThePreviousDocument) {
  ASSERT_TRUE(save("garden", document("garden")).ok());
  const std::string next = document("garden", R"(,"activeGeneration":2)");
  struct Case {
    FaultPoint point;
    std::string error;
  };
  // The steps up to the close come before the rename and are reported as staging, the rename as
  // activation. None of them leaves a temporary file behind, unlike a registry publication, which
  // keeps its staging file after a failed write, close or rename.
  const Case cases[] = {
      {FaultPoint::CreateTemporary, "Could not stage Journey thread: No space left on device"},
      {FaultPoint::Write, "Could not stage Journey thread: No space left on device"},
      {FaultPoint::FsyncFile, "Could not stage Journey thread: No space left on device"},
      {FaultPoint::Close, "Could not stage Journey thread: No space left on device"},
      {FaultPoint::Rename, "Could not activate Journey thread: No space left on device"},
  };
  for (const Case& c : cases) {
    ScopedFault fault(c.point, ENOSPC);
    Result<ordered_json> saved = save("garden", next);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(read_file(document_path()), document("garden"));
    EXPECT_EQ(thread_folder_names(), std::vector<std::string>{"garden.json"});
  }
}

TEST_F(JourneyThreadCommands, AFailedFolderFlushIsReportedWithTheNewDocumentInPlace) {
  ASSERT_TRUE(save("garden", document("garden")).ok());
  const std::string next = document("garden", R"(,"activeGeneration":2)");
  // The folder is flushed after the rename, so this failure comes too late to keep the old
  // document. A caller who gets an activation error can't conclude from it which of the two
  // documents is on disk.
  ScopedFault fault(FaultPoint::FsyncFolder, EIO);
  Result<ordered_json> saved = save("garden", next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not activate Journey thread: Input/output error");
  EXPECT_EQ(read_file(document_path()), next);
  EXPECT_EQ(thread_folder_names(), std::vector<std::string>{"garden.json"});
}

TEST_F(JourneyThreadCommands, TheFolderIsCreatedAndAnObstacleIsReported) {
  // A regular file under the folder's name makes the creation of the folder fail.
  write_file(state / "journey-threads", "a file where the folder belongs");
  Result<ordered_json> saved = save("garden", document("garden"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("Could not create Journey thread directory: ", 0), 0u) << saved.error();
}

TEST_F(JourneyThreadCommands, AnUnresolvableRuntimeIsTheFailure) {
  ASSERT_TRUE(save("garden", document("garden")).ok());
  // The saved document is still intact. Removing the Pi that the fixture installed is enough to
  // make the load fail, so even handing back a stored text needs a runtime that resolves.
  fs::remove_all(app_data() / "pi");
  EXPECT_EQ(load("garden").error(), "Pi is not installed for Quillmar yet. Install it from the setup screen.");
}

}  // namespace
}  // namespace quillmar
