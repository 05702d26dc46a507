/*
 * Checks when the desktop counts as busy and when no Pi turn is left, by changing the App's shared
 * states directly. A compaction, a lifecycle lease or a registered run makes it busy, and so does
 * a poisoned lock on one of those three states. pi_turns_idle is asked about the registry alone.
 */
#include "invocation_admission/busy.h"

#include <functional>
#include <string>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "main/app_parts.h"
#include "pi_process_registry/pi_process_state.h"
#include "pi_process_registry/registry_fixture.h"

namespace quillmar {
namespace {

TEST(BusyTest, AnyOfTheThreeStatesMakesTheDesktopBusy) {
  struct Case {
    std::string name;
    std::function<void(ManagedStates&)> make;
    bool busy;
  };
  const Case cases[] = {
      {"idle", [](ManagedStates&) {}, false},
      {"compaction in flight", [](ManagedStates& s) { s.compaction.journeys.insert("j-1"); }, true},
      {"lifecycle lease held", [](ManagedStates& s) { s.journey_provisioning.journeys.insert("j-1"); }, true},
      {"registry lock poisoned", [](ManagedStates& s) { s.pi_process.mutex.poison(); }, true},
      {"compaction lock poisoned", [](ManagedStates& s) { s.compaction.mutex.poison(); }, true},
      {"lifecycle lock poisoned", [](ManagedStates& s) { s.journey_provisioning.mutex.poison(); }, true},
  };
  for (const Case& c : cases) {
    // A fresh App per case keeps an inserted Journey or a poisoned lock from carrying over into
    // the next one.
    testing::FakeDesktop desktop;
    App app(desktop);
    c.make(app.states());
    EXPECT_EQ(desktop_is_busy(app), c.busy) << c.name;
  }
}

TEST(BusyTest, ALeaseReleasedMakesItIdleAgain) {
  testing::FakeDesktop desktop;
  App app(desktop);
  app.states().journey_provisioning.journeys.insert("j-1");
  app.states().compaction.journeys.insert("j-2");
  EXPECT_TRUE(desktop_is_busy(app));
  app.states().journey_provisioning.journeys.clear();
  EXPECT_TRUE(desktop_is_busy(app));
  app.states().compaction.journeys.clear();
  EXPECT_FALSE(desktop_is_busy(app));
}

TEST(BusyTest, ARegisteredRunKeepsItBusyAndNotIdleUntilItsLeaseIsReleased) {
  testing::FakeDesktop desktop;
  App app(desktop);
  PiProcessState& state = app.states().pi_process;
  EXPECT_TRUE(pi_turns_idle(app.states().pi_process));
  RunTarget target;
  // The guard ends with each call, so the registry lock is free again when the busy and idle
  // checks run.
  auto with_registry = [&](auto&& f) {
    PoisonMutex::Guard guard = state.mutex.lock();
    f(state.registry());
  };
  with_registry([&](PiProcessTable& t) { target = t.reserve(testing::run_authority_for("j", "t", "r"), {}).value(); });
  EXPECT_TRUE(desktop_is_busy(app));
  EXPECT_FALSE(pi_turns_idle(app.states().pi_process));
  // A terminal run still counts: terminalize leaves the lease held, and the release_lease below is
  // what ends the busy state.
  with_registry([&](PiProcessTable& t) { t.terminalize(target, TerminalState::Completed); });
  EXPECT_TRUE(desktop_is_busy(app));
  EXPECT_FALSE(pi_turns_idle(app.states().pi_process));
  with_registry([&](PiProcessTable& t) { ASSERT_TRUE(t.release_lease(target).ok()); });
  EXPECT_FALSE(desktop_is_busy(app));
  EXPECT_TRUE(pi_turns_idle(app.states().pi_process));
  // Poisoned last, on an empty registry: what was idle a moment ago now counts as busy, since its
  // content can no longer be read.
  state.mutex.poison();
  EXPECT_TRUE(desktop_is_busy(app));
  EXPECT_FALSE(pi_turns_idle(app.states().pi_process));
}

}  // namespace
}  // namespace quillmar
