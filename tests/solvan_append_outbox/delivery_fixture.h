// OutboxAuthorityTest whose Solvan host is a ScriptedHost, with the
// delivery's failures log and receipts built for an item.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "main/app_calls.h"
#include "solvan_append_outbox/authority_fixture.h"
#include "solvan_append_outbox/delivery.h"
#include "solvan_append_outbox/side_logs.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "solvan_host_bridge/scripted_host.h"
#include "support/process_init.h"

namespace quillmar::testing {

// Runs deliveries against a scripted host instead of a real one. A test scripts the answers on
// `host`, delivers an item, then checks the requests the host received and the records in the
// logs. Requests and records add up during a test, so the counts are totals, and a test with
// several steps has to compare differences.
class DeliveryTest : public OutboxAuthorityTest {
 protected:
  static void SetUpTestSuite() { init_process(); }

  void SetUp() override {
    OutboxAuthorityTest::SetUp();
    // The lambda keeps a pointer to the fixture, so it may be called only while the fixture lives.
    app->states().solvan_host.resources = [this]() -> Result<std::filesystem::path> { return host.resources(); };
    use_host(std::chrono::seconds(30));
  }

  // The shared host with `append_deadline` for "appendConversationMessages"
  // and no back-off waits.
  void use_host(std::chrono::milliseconds append_deadline) {
    Result<std::filesystem::path> runtime = current_runtime_dir(host.resources());
    // A failed assertion leaves this helper only; the calling test goes on with the host it had
    // before.
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    SolvanHostConfig config = SolvanHostConfig::for_runtime(*runtime);
    config.append_deadline = append_deadline;
    // Waits between host starts pass at once. The append deadline is not affected and still runs
    // in real time.
    config.sleep = [](SolvanHostConfig::Duration) {};
    // A test may call this again midway to change the deadline. The old host is given up first,
    // and later calls go through the new one.
    app->states().solvan_host.host.reset();
    app->states().solvan_host.host.emplace(std::move(config));
  }

  std::filesystem::path failures_log() const { return state / kFailuresLog; }
  std::vector<ordered_json> failures() const { return read_bounded_jsonl_records(failures_log()); }
  std::vector<ordered_json> rebinds() const { return read_bounded_jsonl_records(state / kRebindsLog); }
  // Counts the requests that reached the host, refused ones included, so a delivery stopped
  // beforehand adds nothing.
  size_t appends() const { return host.requests_of("appendConversationMessages").size(); }
  size_t rebind_calls() const { return host.requests_of("rebindConversationJourney").size(); }

  // One bare attempt, without the binding repair or the timestamp retry.
  Result<ordered_json> plain(const ordered_json& item) {
    return run_explicit_solvan_append(host_call(*app), item, failures_log());
  }

  // The host's acceptance of `item` with the two messages in `first` and
  // `second`.
  static ordered_json receipt(const ordered_json& item, const std::string& first = "inserted",
                              const std::string& second = "inserted") {
    // The comparisons add up as 0 or 1: "inserted" with "existing" gives counts of 1 and 1. A
    // state that is neither is counted in neither.
    const int inserted = (first == "inserted") + (second == "inserted");
    const int existing = (first == "existing") + (second == "existing");
    return {{"schemaVersion", "1.0.0"},
            {"status", "accepted"},
            {"conversationId", item["conversationId"]},
            {"journeyId", item["journeyId"]},
            {"insertedCount", inserted},
            {"existingCount", existing},
            {"messages", ordered_json::array({{{"id", item["messages"][0]["id"]}, {"state", first}},
                                              {{"id", item["messages"][1]["id"]}, {"state", second}}})}};
  }
  static ordered_json refused(const std::string& reason) {
    return {{"schemaVersion", "1.0.0"}, {"status", "rejected"}, {"reason", reason}};
  }
  // With `moved` false the answer is still well formed; it only says that nothing was changed.
  static ordered_json rebound(bool moved) {
    return {{"conversationId", "conversation-1"},
            {"journeyId", "journey-1"},
            {"rebound", moved},
            {"previousJourneyId", "journey-elsewhere"}};
  }

  ScriptedHost host;
};

}  // namespace quillmar::testing
