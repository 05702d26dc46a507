#include "solvan_append_outbox/acknowledge.h"

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "solvan_append_outbox/authority_fixture.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "solvan_append_outbox/run_authority_checks.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::legacy_item;
using testing::outbox_of;
using testing::read_text;

class Acknowledge : public testing::OutboxAuthorityTest {
 public:
  void SetUp() override {
    OutboxAuthorityTest::SetUp();
    // The turn's item between two items of other turns.
    testing::write_file(outbox_path(), write_pretty(outbox_of({legacy_item("turn-0"), pi_item(), legacy_item("turn-2")})));
  }

  std::string acknowledge(const std::string& item_id = "turn-1", const std::string& conversation_id = "conversation-1",
                          const RunAuthority* authority = nullptr) {
    Result<ordered_json> answer = acknowledge_solvan_append_item(app->states().solvan_append_outbox,
                                                                 testing::call_home(*app), item_id, conversation_id,
                                                                 authority != nullptr ? *authority : run_authority());
    return answer ? std::string(answer->at("status")) : answer.error();
  }

  std::string post_frontier(const RunAuthority& authority) {
    Status checked = validate_post_frontier_outbox_authority(app->states().solvan_append_outbox,
                                                             testing::call_home(*app), authority, authority.turn_id,
                                                             authority.solvan_conversation_id);
    return checked ? "ok" : checked.error();
  }

  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    const ordered_json document = *read_solvan_append_outbox(outbox_path());
    for (const ordered_json& item : document["items"]) ids.push_back(item["itemId"]);
    return ids;
  }
};

TEST_F(Acknowledge, TheItemLeavesOnceTheReceiptIsSavedAndOnlyThen) {
  EXPECT_EQ(post_frontier(run_authority()), "ok");
  EXPECT_EQ(acknowledge(), "solvan_append_acknowledgement_missing");  // receipt not saved yet
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"turn-0", "turn-1", "turn-2"}));

  save_receipt();
  const std::string saved_at = (*read_solvan_append_outbox(outbox_path()))["savedAt"];
  EXPECT_EQ(acknowledge(), "acknowledged");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"turn-0", "turn-2"}));
  EXPECT_NE((*read_solvan_append_outbox(outbox_path()))["savedAt"], saved_at);

  const std::string after = read_text(outbox_path());
  EXPECT_EQ(acknowledge(), "already_acknowledged");
  EXPECT_EQ(read_text(outbox_path()), after);
  EXPECT_EQ(post_frontier(run_authority()), "solvan_append_item_missing");
}

TEST_F(Acknowledge, IdsAreJudgedBeforeTheFilesAreRead) {
  save_receipt();
  testing::write_file(outbox_path(), "not json");
  EXPECT_EQ(acknowledge(std::string(129, 'a')), "solvan_append_item_invalid");
  EXPECT_EQ(acknowledge("-turn-1"), "solvan_append_item_invalid");
  EXPECT_EQ(acknowledge("turn-1", ""), "solvan_append_item_invalid");
  EXPECT_EQ(acknowledge(), "solvan_append_outbox_invalid");

  testing::write_file(outbox_path(), write_pretty(outbox_of({})));
  fs::remove(projection_path());
  EXPECT_EQ(acknowledge("turn-2"), "solvan_append_acknowledgement_authority_mismatch");
  EXPECT_EQ(acknowledge(), "solvan_append_acknowledgement_missing");  // no projection
}

TEST_F(Acknowledge, ARunOfAnotherSessionIsNotTheItemsRun) {
  RunAuthority other = run_authority();
  other.pi_session_file = session_file + ".other.jsonl";
  EXPECT_EQ(post_frontier(other), "solvan_append_item_authority_mismatch");
  RunAuthority other_conversation = run_authority();
  other_conversation.solvan_conversation_id = "conversation-2";
  other_conversation.correlation.solvan_conversation_id = "conversation-2";
  EXPECT_EQ(post_frontier(other_conversation), "solvan_append_item_missing");
}

TEST_F(Acknowledge, APageItemIsCheckedAgainstTheRunsProjection) {
  ordered_json page = page_item();
  const fs::path state_folder = state;
  EXPECT_TRUE(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).ok());
  projection["conversation"]["reconciliation"]["turns"][0]["runId"] = "run-9";
  save_projection();
  EXPECT_EQ(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).error(),
            "solvan_append_projection_authority_mismatch");
  testing::write_file(projection_path(), "{");
  EXPECT_EQ(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).error(),
            "solvan_append_authority_invalid");
  page["messages"].erase(1);
  EXPECT_EQ(validate_outbox_item_run_authority_at(state_folder, page, run_authority()).error(),
            "solvan_append_item_authority_mismatch");
}

}  // namespace
}  // namespace quillmar
