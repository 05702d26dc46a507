// Creation and restart with the real Pi and the real host program.
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conversation_authority/catalog_fixture.h"
#include "desktop_conversations/desktop_lifecycle.h"
#include "desktop_conversations/pending_record_fixture.h"
#include "desktop_conversations/real_lifecycle_fixture.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

// Exercises creation and restart of Desktop Conversations through their durable stages, checking
// the stored catalog, the pending record files and the host's memory.db against each other. An
// operation first writes a pending record with its ids, then makes a Pi session and a host
// conversation, marks the record provisioned, writes the catalog and removes the record. The tests
// stop it at those points by killing a forked child, or by hooking the blocking work, and then run
// a second operation or a load on the same home. That follow-up has to finish what the record
// describes, with the recorded ids and no duplicate conversation.
constexpr uint64_t kInjectedStamp = 1700000000123456789ull;

class RealLifecycle : public testing::RealLifecycleTest {
 protected:
  // Fails through ASSERT_TRUE, which only returns from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void add_journey(const std::string& slug) {
    BoundHome home = app.bound_home();
    Result<ordered_json> added =
        solvan_host_bridge::request({app.states().solvan_host, home}, "addJourney",
                                    {{"request",
                                      {{"slug", slug},
                                       {"name", "Journey " + slug},
                                       {"description", "A Journey for the tests of its conversations."}}}});
    ASSERT_TRUE(added.ok()) << added.error();
  }
  // The journey name is fixed to "Research", and it reaches the Pi session name: the title "Plan
  // for Q3" gives "Research · Plan for Q3 · Quillmar".
  Result<ordered_json> create(const std::string& title, const std::string& journey = "home") {
    return run("create_desktop_conversation", {{"journeyId", journey}, {"journeyName", "Research"}, {"title", title}});
  }
  Result<ordered_json> restart(const std::string& conversation) {
    return run("restart_desktop_conversation", {{"journeyId", "home"}, {"conversationId", conversation}});
  }
  // Parses the file on disk anew at each call, so a test sees what was durably written and not
  // what a command answered.
  ordered_json stored_catalog() { return ordered_json::parse(read_text(catalog_file())); }
  // The result points into `catalog`, so that object must outlive its use; a temporary is fine
  // only within the same full expression. An unknown id gives null, which callers check or rule
  // out before dereferencing.
  static const ordered_json* entry_in(const ordered_json& catalog, const ordered_json& conversation_id) {
    for (const ordered_json& entry : catalog["entries"]) {
      if (entry["conversationId"] == conversation_id) return &entry;
    }
    return nullptr;
  }
  // Every generation of `entry` has exactly one conversation in memory.db,
  // bound to its session file.
  void expect_one_conversation_per_generation(const ordered_json& entry) {
    for (const ordered_json& generation : entry["authority"]["generations"]) {
      // The session file path is the link between the two stores: the host reports it as the
      // session id. Zero matches would mean a generation without a conversation, two a repeated
      // provisioning. The fatal size check also guards the access to bound[0].
      const std::vector<std::string> bound = conversations_of(generation["piSessionFile"]);
      ASSERT_EQ(bound.size(), 1u) << generation.dump();
      EXPECT_EQ(bound[0], generation["solvanConversationId"]);
    }
  }
  // Replaces the whole catalog from outside the lifecycle code. The folder is created first
  // because a test may call this before any operation has made it.
  void write_catalog(const ordered_json& catalog) {
    fs::create_directories(space());
    testing::write_file(catalog_file(), serialize_desktop_conversation_catalog(catalog));
  }
};

TEST_F(RealLifecycle, ACreatedConversationIsPublishedFirstWithItsOwnSessionAndConversation) {
  ASSERT_TRUE(create("Older").ok());
  // The leading, trailing and repeated blanks and the tab are deliberate: the stored title must
  // come out as "Plan for Q3", with each run of whitespace turned into one space and the ends
  // trimmed.
  Result<ordered_json> entry = create("  Plan\tfor   Q3 ");
  ASSERT_TRUE(entry.ok()) << entry.error();
  const ordered_json catalog = stored_catalog();
  ASSERT_EQ(catalog["entries"].size(), 2u);
  // The newest conversation stands at index 0, and the answer of the command equals the stored
  // entry in full.
  EXPECT_EQ(catalog["entries"][0], *entry);
  EXPECT_EQ(catalog["entries"][1]["title"], "Older");

  EXPECT_EQ((*entry)["title"], "Plan for Q3");
  EXPECT_EQ((*entry)["messageCount"], 0);
  EXPECT_EQ((*entry)["availability"], "ready");
  EXPECT_EQ((*entry)["authority"]["activeGeneration"], 1);
  const ordered_json& g1 = (*entry)["authority"]["generations"][0];
  EXPECT_EQ((*entry)["updatedAt"], g1["createdAt"]);
  EXPECT_EQ((*entry)["updatedAt"], g1["activatedAt"]);
  const fs::path file = g1["piSessionFile"].get<std::string>();
  // Both sides are resolved with canonical so that a symbolic link in the path of the home cannot
  // make equal folders compare as different.
  EXPECT_EQ(fs::canonical(file.parent_path()), fs::canonical(state / "pi-sessions"));
  const std::string text = read_text(file);
  // The first line of the session file is a JSON object of its own, and its id must be the one the
  // catalog recorded. Only that line is parsed, since the file as a whole is not one JSON value.
  EXPECT_EQ(ordered_json::parse(text.substr(0, text.find('\n')))["id"], g1["piSessionId"]);

  const std::vector<std::string> bound = conversations_of(file.string());
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0], g1["solvanConversationId"]);
  EXPECT_EQ(conversation_title(bound[0]), "Plan for Q3");
  EXPECT_FALSE(fs::exists(creation_file()));

  // The Journey's Solvan conversation titles count too.
  EXPECT_EQ(create("plan FOR q3").error(), "Another Desktop Conversation already uses this title.");
}

TEST_F(RealLifecycle, TheInjectedClockNamesTheIdsAndTheReservedRecordNamesThePiSession) {
  ASSERT_NO_FATAL_FAILURE(add_journey("alpha"));
  const fs::path record_file = state / kConversationSpacesFolder / "alpha" / kPendingCreationFileName;
  // The child dies once the reserved record is on disk, so the record is all that the later
  // creation in this process has to go on.
  ASSERT_TRUE(killed_after(kStepReservedRecordWritten, [](App& child, const DesktopLifecycleContext& context) {
    DesktopLifecycleContext clocked = context;
    // The context arrives as const, so the clock is set on a copy. The copy keeps the hook that
    // kills the child.
    clocked.hooks.clock = [] { return kInjectedStamp; };
    (void)create_desktop_conversation(clocked, child.states().journey_provisioning,
                                      {"alpha", "Research", "Plan for Q3", std::nullopt, std::nullopt});
  }));
  const ordered_json record = ordered_json::parse(read_text(record_file));
  EXPECT_EQ(record["phase"], "reserved");
  // The suffix is the injected stamp in hexadecimal: 1700000000123456789 is 17979cfe3d85cd15. The
  // conversation, Pi session and thread ids share it and differ in their prefixes.
  EXPECT_EQ(record["conversationId"], "desktop-conversation-alpha-17979cfe3d85cd15");
  EXPECT_EQ(record["requestedPiSessionId"], "desktop-alpha-17979cfe3d85cd15");
  EXPECT_EQ(record["threadId"], "desktop-thread-alpha-17979cfe3d85cd15");
  EXPECT_EQ(record["piSessionName"], "Research \u00B7 Plan for Q3 \u00B7 Quillmar");
  // The same stamp read as nanoseconds since the Unix epoch: 1700000000 seconds is 22:13:20 on
  // that day, and the remaining 123456789 nanoseconds are cut to 123 milliseconds.
  EXPECT_EQ(record["createdAt"], "2023-11-14T22:13:20.123Z");

  // The next creation, whatever its title, finishes that one.
  Result<ordered_json> entry = create("Something else", "alpha");
  ASSERT_TRUE(entry.ok()) << entry.error();
  // This creation runs without the injected clock, so the old stamp in the ids can only have come
  // from the record.
  EXPECT_EQ((*entry)["conversationId"], "desktop-conversation-alpha-17979cfe3d85cd15");
  EXPECT_EQ((*entry)["title"], "Plan for Q3");
  EXPECT_EQ((*entry)["authority"]["generations"][0]["piSessionId"], "desktop-alpha-17979cfe3d85cd15");

  // This slug has 70 characters, 64 times "j" and then "tail70". The entry keeps it whole as its
  // journeyId, while the conversation id takes just the first 64 characters.
  const std::string long_id = std::string(64, 'j') + "tail70";
  ASSERT_NO_FATAL_FAILURE(add_journey(long_id));
  DesktopLifecycleHooks clocked;
  clocked.clock = [] { return kInjectedStamp; };
  Result<ordered_json> cut = with_context(
      [&](const DesktopLifecycleContext& context) {
        return create_desktop_conversation(context, app.states().journey_provisioning,
                                           {long_id, "Research", "Plan", std::nullopt, std::nullopt});
      },
      clocked);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ((*cut)["journeyId"], long_id);
  EXPECT_EQ((*cut)["conversationId"], "desktop-conversation-" + std::string(64, 'j') + "-17979cfe3d85cd15");
}

TEST_F(RealLifecycle, AKillAfterEachDurableStepOfCreationEndsWithTheRecordedIds) {
  struct Step {
    std::string_view step;
    bool continue_with_create;
  };
  // The flag picks who recovers: another creation or a plain load. After the last step the record
  // is gone, so a creation would have nothing to finish and would add "Another title" as a
  // conversation of its own; a load is used there.
  const std::vector<Step> steps = {{kStepReservedRecordWritten, true}, {kStepPiSessionMade, false},
                                   {kStepConversationMade, true},      {kStepProvisionedRecordWritten, true},
                                   {kStepCatalogWritten, false},       {kStepPendingRecordRemoved, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.step));
    // A title of its own for each step lets the loop find this entry among those the earlier
    // rounds left in the same catalog.
    const std::string title = "Crash " + std::string(s.step);
    const size_t journey_before = journey_conversations().size();
    ASSERT_TRUE(killed_after(s.step, [&](App& child, const DesktopLifecycleContext& context) {
      (void)create_desktop_conversation(context, child.states().journey_provisioning,
                                        {"home", "Research", title, std::nullopt, std::nullopt});
    }));
    std::optional<ordered_json> record;
    // Read before the follow-up runs, because recovery removes the file. Where the kill came after
    // the removal, the record stays empty and the comparison of ids is skipped.
    if (fs::exists(creation_file())) record = ordered_json::parse(read_text(creation_file()));
    // Counted after the kill, unlike journey_before, so it includes a conversation that the child
    // managed to make.
    const size_t conversations_before = journey_conversations().size();

    Result<ordered_json> answer = s.continue_with_create ? create("Another title") : load();
    ASSERT_TRUE(answer.ok()) << answer.error();
    const ordered_json catalog = stored_catalog();
    const ordered_json* entry = nullptr;
    for (const ordered_json& candidate : catalog["entries"]) {
      if (candidate["title"] == title) entry = &candidate;
    }
    ASSERT_NE(entry, nullptr);
    if (record) {
      EXPECT_EQ((*entry)["conversationId"], (*record)["conversationId"]);
      EXPECT_EQ((*entry)["authority"]["generations"][0]["piSessionId"], (*record)["requestedPiSessionId"]);
    }
    if (s.continue_with_create) {
      // The creation that recovered answers with the recovered entry and not with one for its own
      // title.
      EXPECT_EQ(*answer, *entry);
    }
    if (s.step == kStepProvisionedRecordWritten) {
      // Both outside effects were already made: nothing more is provisioned.
      EXPECT_EQ(journey_conversations().size(), conversations_before);
    }
    for (const ordered_json& candidate : catalog["entries"]) EXPECT_NE(candidate["title"], "Another title");
    ASSERT_NO_FATAL_FAILURE(expect_one_conversation_per_generation(*entry));
    // Holds for a kill on either side of the host's work: a conversation missing at the kill is
    // made during recovery, and one already made is taken over instead of being made twice.
    EXPECT_EQ(journey_conversations().size(), journey_before + 1);
    EXPECT_FALSE(fs::exists(creation_file()));
  }
}

TEST_F(RealLifecycle, AKillAfterEachDurableStepOfRestartEndsWithTheRecordedIds) {
  Result<ordered_json> created = create("Restart me");
  ASSERT_TRUE(created.ok()) << created.error();
  const ordered_json conversation_id = (*created)["conversationId"];
  // After the catalog is written the record still exists, so a second restart must return the
  // generation already recorded. Once the record is removed, a restart would open one more
  // generation, which is why that step continues with a load.
  const std::vector<std::pair<std::string_view, bool>> steps = {
      {kStepReservedRecordWritten, true},    {kStepPiSessionMade, false}, {kStepConversationMade, true},
      {kStepProvisionedRecordWritten, true}, {kStepCatalogWritten, true}, {kStepPendingRecordRemoved, false}};
  // The rounds share one conversation, and each must add exactly one generation, whether or not
  // the kill came before the catalog write. Starting from 1, the six rounds end at generation 7.
  uint64_t generation = 1;
  for (const auto& [step, continue_with_restart] : steps) {
    SCOPED_TRACE(std::string(step));
    const size_t journey_before = journey_conversations().size();
    ASSERT_TRUE(killed_after(step, [&](App& child, const DesktopLifecycleContext& context) {
      (void)restart_desktop_conversation(context, child.states().journey_provisioning, "home",
                                         conversation_id.get<std::string>());
    }));
    std::optional<ordered_json> record;
    if (fs::exists(reset_file())) record = ordered_json::parse(read_text(reset_file()));
    Result<ordered_json> answer = continue_with_restart ? restart(conversation_id) : load();
    ASSERT_TRUE(answer.ok()) << answer.error();
    ++generation;
    const ordered_json catalog = stored_catalog();
    const ordered_json* entry = entry_in(catalog, conversation_id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["authority"]["activeGeneration"], generation);
    // Generations are numbered from 1 and stored in order, so generation 2 sits at index 1.
    const ordered_json& fresh = (*entry)["authority"]["generations"][generation - 1];
    if (record) {
      EXPECT_EQ(fresh["piSessionId"], (*record)["requestedPiSessionId"]);
    }
    if (continue_with_restart) {
      EXPECT_EQ(*answer, *entry);
    }
    ASSERT_NO_FATAL_FAILURE(expect_one_conversation_per_generation(*entry));
    EXPECT_EQ(journey_conversations().size(), journey_before + 1);
    EXPECT_FALSE(fs::exists(reset_file()));
  }
}

TEST_F(RealLifecycle, Generation99RestartsTo100AndNoFurther) {
  std::string title;
  // Two characters a round, 50 rounds: 100 characters but 150 bytes in UTF-8, as the accented
  // letter takes two. A cut counted in bytes would therefore give a different result from one
  // counted in characters.
  for (int i = 0; i < 50; ++i) title += "\u00E9x";  // 100 characters
  ordered_json entry = testing::catalog_entry("conversation-a", "thread-a", "home");
  entry["title"] = title;
  entry["authority"]["generations"] = ordered_json::array();
  for (uint64_t n = 1; n <= 99; ++n) {
    // Generations 1 to 98 are inactive and 99 is the ready one, matching the activeGeneration set
    // below.
    entry["authority"]["generations"].push_back(
        testing::catalog_generation(n, n == 99 ? "ready" : "inactive", "thread-a", "home"));
  }
  entry["authority"]["activeGeneration"] = 99;
  write_catalog(testing::catalog_of({entry}, "home"));

  Result<ordered_json> restarted = restart("conversation-a");
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ((*restarted)["authority"]["activeGeneration"], 100);
  // Index 98 is generation 99, the one being closed, and index 99 is the new generation 100. The
  // closing and the activation carry the same time, so there is no gap between them.
  const ordered_json& prior = (*restarted)["authority"]["generations"][98];
  const ordered_json& fresh = (*restarted)["authority"]["generations"][99];
  EXPECT_EQ(prior["status"], "inactive");
  EXPECT_EQ(prior["closedAt"], fresh["activatedAt"]);
  EXPECT_EQ((*restarted)["updatedAt"], fresh["activatedAt"]);
  EXPECT_EQ((*restarted)["messageCount"], 0);
  EXPECT_EQ(fresh["piSessionId"].get<std::string>().rfind("desktop-home-g100-", 0), 0u);
  // The host title keeps the first 72 characters of the conversation title, here 36 pairs, and
  // then gets the generation suffix.
  std::string first72;
  for (int i = 0; i < 36; ++i) first72 += "\u00E9x";
  EXPECT_EQ(conversation_title(fresh["solvanConversationId"]), first72 + " \u00B7 Generation 100");

  // The refused restart must leave the catalog byte for byte as it was and no reset record behind,
  // so the refusal comes without a durable trace.
  const std::string bytes = read_text(catalog_file());
  Result<ordered_json> again = restart("conversation-a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kCannotReserveGeneration);
  EXPECT_EQ(read_text(catalog_file()), bytes);
  EXPECT_FALSE(fs::exists(reset_file()));
}

TEST_F(RealLifecycle, APendingResetOfAnotherConversationIsFinishedAndRefused) {
  write_catalog(testing::catalog_of({testing::catalog_entry("conversation-x", "thread-x", "home"),
                                     testing::catalog_entry("conversation-y", "thread-y", "home")},
                                    "home"));
  // Makes a real Pi session and host conversation for generation 2 of conversation-x, so that the
  // record written below points at things that exist and recovery only has to publish them.
  Result<ProvisionedGeneration> made = with_context([](const DesktopLifecycleContext& context) {
    return provision_desktop_generation(context, "home", "desktop-home-g2-x", "X", "X \u00B7 Generation 2", "diverged");
  });
  ASSERT_TRUE(made.ok()) << made.error();
  ordered_json record = testing::provisioned_reset(1, made->pi_session_file, made->solvan_conversation_id, "home");
  // The ids must name conversation-x and the session just made, because recovery takes the target
  // of the reset from the record and not from the conversation the caller asked for.
  record["conversationId"] = "conversation-x";
  record["threadId"] = "thread-x";
  record["requestedPiSessionId"] = made->pi_session_id;
  record["piSessionId"] = made->pi_session_id;
  ASSERT_TRUE(
      write_desktop_conversation_reset(reset_file(), record, "home", app.states().journey_projection_persistence).ok());

  Result<ordered_json> refused = restart("conversation-y");
  ASSERT_FALSE(refused.ok());
  // The caller wanted conversation-y, yet the pending reset of conversation-x is completed first.
  // The error reports this, and y stays at generation 1 until it is asked for again.
  EXPECT_EQ(refused.error(), kRecoveredResetElsewhere);
  const ordered_json catalog = stored_catalog();
  EXPECT_EQ((*entry_in(catalog, "conversation-x"))["authority"]["activeGeneration"], 2);
  EXPECT_EQ((*entry_in(catalog, "conversation-y"))["authority"]["activeGeneration"], 1);
  EXPECT_FALSE(fs::exists(reset_file()));
}

TEST_F(RealLifecycle, TwoOperationsOfOneJourneyAtOnce) {
  Result<ordered_json> created = create("First");
  ASSERT_TRUE(created.ok()) << created.error();
  const std::string conversation_id = (*created)["conversationId"];
  for (bool restarting : {false, true}) {
    SCOPED_TRACE(restarting ? "restart" : "create");
    std::promise<void> inside;
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    DesktopLifecycleHooks hooks;
    // Holds the first operation inside its blocking work until the test releases it. The hook may
    // run just once per operation, since a second set_value on the same promise throws.
    hooks.run_blocking = [&inside, released](const std::function<void()>& work) {
      inside.set_value();
      released.wait();
      work();
    };
    std::future<Result<ordered_json>> first = std::async(std::launch::async, [&] {
      return with_context(
          [&](const DesktopLifecycleContext& context) {
            return restarting ? restart_desktop_conversation(context, app.states().journey_provisioning, "home",
                                                             conversation_id)
                              : create_desktop_conversation(context, app.states().journey_provisioning,
                                                            {"home", "Research", "Second", std::nullopt, std::nullopt});
          },
          hooks);
    });
    // Without this wait the second call could start before the first operation has reached its
    // blocking work, and the busy answer would depend on timing.
    inside.get_future().wait();
    Result<ordered_json> second = restarting ? restart(conversation_id) : create("Third");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kLifecycleBusy);
    // Must come before first.get(), because the first operation waits for this release and could
    // not finish otherwise.
    go_on.set_value();
    Result<ordered_json> finished = first.get();
    EXPECT_TRUE(finished.ok()) << finished.error();
  }
  const ordered_json catalog = stored_catalog();
  // "First" and "Second" are there, while the refused "Third" left nothing. The active generation
  // is 2 because just one of the two restarts took effect.
  EXPECT_EQ(catalog["entries"].size(), 2u);
  EXPECT_EQ((*entry_in(catalog, conversation_id))["authority"]["activeGeneration"], 2);
}

TEST_F(RealLifecycle, ACatalogThatGrewPastItsBoundDuringProvisioningKeepsTheRecord) {
  Result<ordered_json> created = create("Grows");
  ASSERT_TRUE(created.ok()) << created.error();
  const ordered_json conversation_id = (*created)["conversationId"];
  // While Pi and the host work, another edit fills the catalog up to 200
  // bytes short of its bound.
  auto grow = [&](const std::function<void()>& work) {
    ordered_json catalog = stored_catalog();
    // The empty value is set first so that the measured size already includes the key and its
    // quotes. Each "p" then adds one byte: a catalog of S bytes gets kCatalogMaxBytes - 200 - S of
    // them and ends 200 bytes below the bound.
    catalog["padding"] = "";
    catalog["padding"] =
        std::string(kCatalogMaxBytes - 200 - serialize_desktop_conversation_catalog(catalog).size(), 'p');
    write_catalog(catalog);
    work();
  };
  DesktopLifecycleHooks hooks;
  hooks.run_blocking = grow;
  Result<ordered_json> refused = with_context(
      [&](const DesktopLifecycleContext& context) {
        return create_desktop_conversation(context, app.states().journey_provisioning,
                                           {"home", "Research", "Late", std::nullopt, std::nullopt});
      },
      hooks);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCatalogBecameFull);
  // The outside work was done before the catalog turned out to be too full, so the record stays in
  // its provisioned phase and the session and conversation remain traceable.
  EXPECT_EQ(ordered_json::parse(read_text(creation_file()))["phase"], "provisioned");
  // Drops the unfinished creation and the padding so that the restart below starts from a catalog
  // with room and no pending creation; the hook then fills it again.
  fs::remove(creation_file());
  ordered_json unpadded = stored_catalog();
  unpadded.erase("padding");
  write_catalog(unpadded);

  refused = with_context(
      [&](const DesktopLifecycleContext& context) {
        return restart_desktop_conversation(context, app.states().journey_provisioning, "home",
                                            conversation_id.get<std::string>());
      },
      hooks);
  ASSERT_FALSE(refused.ok());
  // The same error as for a conversation at generation 100, but here it arrives after
  // provisioning, so a reset record is left and the catalog still names generation 1 as active.
  EXPECT_EQ(refused.error(), kCannotReserveGeneration);
  EXPECT_EQ(ordered_json::parse(read_text(reset_file()))["phase"], "provisioned");
  EXPECT_EQ((*entry_in(stored_catalog(), conversation_id))["authority"]["activeGeneration"], 1);
}

}  // namespace
}  // namespace quillmar
