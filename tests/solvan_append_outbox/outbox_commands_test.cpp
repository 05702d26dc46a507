// The outbox commands in one application, run as the dispatcher runs them.
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_append_outbox/outbox_app_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;

using OutboxCommands = testing::OutboxAppTest;

TEST_F(OutboxCommands, AFaultUnderTheOutboxLockDisablesEveryOutboxCommand) {
  testing::write_file(outbox_path(), write_pretty(testing::outbox_of({testing::legacy_item()})));
  // Shows the command working first, so the refusals below can only come from the fault.
  ASSERT_TRUE(run("list_solvan_append_outbox", {{"journeyId", "journey-1"}}).ok());
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the mutex. A
    // normal release would leave it usable.
    PoisonMutex::Guard held = app->states().solvan_append_outbox.mutex.lock();
    throw std::runtime_error("fault under the lock");
  } catch (const std::runtime_error&) {
  }
  const std::vector<std::string> commands = {"list_solvan_append_outbox", "list_solvan_append_conflicts",
                                             "list_solvan_append_rebinds"};
  // The second round shows that a refused command doesn't clear the poisoned state.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& command : commands) {
      Result<ordered_json> answer = run(command, {{"journeyId", "journey-1"}});
      // Folding success into "ok" avoids asking a successful result for its error.
      EXPECT_EQ(answer.ok() ? "ok" : answer.error(), "solvan_append_outbox_unavailable") << command;
    }
  }
}

TEST_F(OutboxCommands, WithoutABoundHomeTheListingsGiveTheUnboundSentence) {
  std::filesystem::remove(binding_path());
  Result<ordered_json> answer = run("list_solvan_append_outbox", {{"journeyId", "journey-1"}});
  EXPECT_EQ(answer.ok() ? "ok" : answer.error(), "Quillmar is unbound. Choose a Solvan home made for Quillmar.");
  // The record is acceptable in itself, so only the missing binding can cause the refusal. This
  // command answers with a code where the listing gives a sentence.
  answer = run("append_settlement_timing",
               {{"journeyId", "journey-1"},
                {"record", {{"journeyId", "journey-1"}, {"runId", "run-1"}, {"phases", json::array()}}}});
  EXPECT_EQ(answer.ok() ? "ok" : answer.error(), "settlement_timing_unavailable");
}

}  // namespace
}  // namespace quillmar
