// refresh_conversation_segments on a Journey thread's own session that the
// real Pi wrote and compact_pi_session compacted twice.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "conversation_authority/thread_authority.h"
#include "conversation_segments/segment_store.h"
#include "gtest/gtest.h"
#include "main/harness_fixture.h"
#include "pi_fixture/pi_fixture.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A Solvan home whose Journey gets its thread from provision_journey_thread, so the ids and the
// session path are the ones the application recorded itself. The tests then drive Pi on that
// session file and read the entries back to learn what the manifest must say.
class RealPiSegments : public testing::RealPiAppTest {
 protected:
  void SetUp() override {
    RealPiAppTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's function, so it has to be
    // tested here before anything relies on that setup.
    if (IsSkipped() || HasFatalFailure()) return;
    create_solvan_home();
    if (HasFatalFailure()) return;
    Result<ordered_json> thread = run("provision_journey_thread", {{"journeyId", "home"}, {"journeyName", "Home"}});
    // Leaves SetUp on failure; the reads below take the thread's value and would have none.
    ASSERT_TRUE(thread.ok()) << thread.error();
    thread_id = (*thread)["threadId"].get<std::string>();
    session_id = (*thread)["generations"][0]["piSessionId"].get<std::string>();
    session_file = (*thread)["generations"][0]["piSessionFile"].get<std::string>();
    BoundHome home = app.bound_home();
    Result<fs::path> dir = home.state_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    state = *dir;
  }

  json at() const {
    return {{"journeyId", "home"},
            {"threadId", thread_id},
            {"generation", 1},
            {"sessionId", session_id},
            {"sessionFile", session_file.string()}};
  }
  Result<ordered_json> refresh() { return run("refresh_conversation_segments", at()); }
  static std::string outcome(const Result<ordered_json>& r) { return r.ok() ? "ok" : r.error(); }

  // Each prompt waits for agent_settled before the next is sent, so the exchanges land in the
  // session one after the other. Pi is finished before the helper returns, so later steps read or
  // compact a file this process no longer writes. A failed ASSERT leaves only this helper, which
  // is why callers test HasFatalFailure after it.
  void converse(const std::vector<std::string>& prompts) {
    auto pi = real->start({"--mode", "rpc", "--session", session_file.string(), "--no-approve", "--no-extensions"});
    for (const std::string& prompt : prompts) {
      ASSERT_TRUE(pi->send({{"type", "prompt"}, {"message", prompt}}).ok());
      ASSERT_TRUE(pi->wait_for_type("agent_settled")) << pi->stderr_text();
    }
    EXPECT_TRUE(pi->finish().success());
  }
  void compact() {
    Result<ordered_json> done = run("compact_pi_session", {{"journeyId", "home"},
                                                           {"threadId", thread_id},
                                                           {"config",
                                                            {{"command", "pi"},
                                                             {"args", json::array()},
                                                             {"useStdin", false},
                                                             {"safeTestMode", false},
                                                             {"invocationMode", "solvan"}}}});
    ASSERT_TRUE(done.ok()) << done.error();
  }

  // The stored conversation's turns: one per user message of the session,
  // answered by the last assistant message before the next user message.
  ordered_json turns_of_session() {
    ordered_json turns = ordered_json::array();
    for (const ordered_json& entry : testing::read_session_entries(session_file)) {
      if (entry["type"] != "message") continue;
      const std::string role = entry["message"]["role"];
      if (role == "user") {
        // The number is taken before the push, so the first user message becomes turn-1. The turn
        // has no assistantEntryId until an answer follows.
        turns.push_back(
            {{"turnId", "turn-" + std::to_string(turns.size() + 1)}, {"pi", {{"userEntryId", entry["id"]}}}});
      } else if (role == "assistant" && !turns.empty()) {
        // Overwrites the id of an earlier answer in the same turn, so the last one stays.
        turns.back()["pi"]["assistantEntryId"] = entry["id"];
      }
    }
    return turns;
  }
  // Replaces the whole stored conversation with one that holds nothing but the turns; later steps
  // swap the turns this way to change what a refresh would produce.
  void store_conversation(const ordered_json& turns) {
    const fs::path path = state / "dedicated-journey-conversations" / "home" / "generation-1.json";
    fs::create_directories(path.parent_path());
    testing::write_file(path, ordered_json{{"conversation", {{"reconciliation", {{"turns", turns}}}}}}.dump());
  }
  fs::path manifest_path() const { return state / "conversation-segments" / "home" / thread_id / "generation-1.json"; }

  std::string thread_id, session_id;
  fs::path session_file, state;
};

TEST_F(RealPiSegments, ASessionCompactedTwice) {
  real->provider->set_replies({testing::FakeReply("Checkpoint: the user greeted.").when("checkpoint"),
                               testing::FakeReply("Hello from the fake model.")});
  // Never saved: nothing is written.
  EXPECT_EQ(outcome(refresh()), kSegmentTurnProjectionUnavailable);
  EXPECT_FALSE(fs::exists(manifest_path()));

  // So small a budget keeps the tail Pi retains short, and the turn counts expected below depend
  // on that.
  real->write_settings({{"compaction", {{"keepRecentTokens", 1}}}});
  // Two prompts, a checkpoint, two more, a checkpoint and a last one: five turns in three
  // segments.
  converse({"Say hello", "Say hello again"});
  if (HasFatalFailure()) return;
  compact();
  converse({"Say hello a third time", "Say hello a fourth time"});
  if (HasFatalFailure()) return;
  compact();
  converse({"Say goodbye"});
  if (HasFatalFailure()) return;

  std::vector<ordered_json> checkpoints;
  // The id of the last entry in the file, which the current segment has to reach. The session
  // header is passed over because it is not an entry of the conversation.
  std::optional<std::string> last_id;
  for (const ordered_json& entry : testing::read_session_entries(session_file)) {
    if (entry["type"] == "compaction") checkpoints.push_back(entry);
    if (entry.contains("id") && entry["type"] != "session") last_id = entry["id"];
  }
  ASSERT_EQ(checkpoints.size(), 2u);
  const ordered_json turns = turns_of_session();
  ASSERT_EQ(turns.size(), 5u) << turns.dump();
  store_conversation(turns);

  Result<ordered_json> manifest = refresh();
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  const ordered_json& segments = (*manifest)["segments"];
  ASSERT_EQ(segments.size(), 3u) << manifest->dump(2);
  // The expected values come from the compaction entries themselves, so the test holds whatever
  // ids, times and summary the run produced. A closed segment ends at the checkpoint's parent, not
  // at the checkpoint.
  for (size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(segments[n]["status"], "closed");
    EXPECT_EQ(segments[n]["compactionEntryId"], checkpoints[n]["id"]);
    EXPECT_EQ(segments[n]["sourceThroughEntryId"], checkpoints[n]["parentId"]);
    EXPECT_EQ(segments[n]["retainedTailFromEntryId"], checkpoints[n]["firstKeptEntryId"]);
    EXPECT_EQ(segments[n]["closedAt"], checkpoints[n]["timestamp"]);
    EXPECT_EQ(segments[n]["summaryHead"], checkpoints[n]["summary"]);
    // The next segment starts at the first kept entry, which lies before the checkpoint, so
    // neighbouring segments overlap.
    EXPECT_EQ(segments[n + 1]["sourceFromEntryId"], checkpoints[n]["firstKeptEntryId"]);
  }
  EXPECT_EQ(segments[2]["status"], "current");
  EXPECT_EQ(segments[2]["sourceThroughEntryId"], *last_id);
  // Pi kept the last answer before each checkpoint, so the turn it closes
  // belongs to both segments around the checkpoint.
  const std::vector<std::tuple<std::string, std::string, int>> mapped = {
      {"turn-1", "turn-2", 2}, {"turn-2", "turn-4", 3}, {"turn-4", "turn-5", 2}};
  // The counts add up to 7 for five turns because turn-2 and turn-4 are counted twice. The
  // question of turn-2 lies in the first segment, while its answer is the entry that opens the
  // second.
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(segments[n]["firstTurnId"], std::get<0>(mapped[n]));
    EXPECT_EQ(segments[n]["lastTurnId"], std::get<1>(mapped[n]));
    EXPECT_EQ(segments[n]["turnCount"], std::get<2>(mapped[n]));
  }

  // Stored pretty with keys ascending and no trailing newline; a second
  // refresh writes the same bytes.
  const std::string stored = testing::read_text(manifest_path());
  EXPECT_EQ(stored, write_pretty(sorted_keys(*manifest)));
  // Equal without sorting as well, so the answer itself already has its keys in ascending order.
  EXPECT_EQ(stored, write_pretty(*manifest));
  ASSERT_TRUE(refresh().ok());
  EXPECT_EQ(testing::read_text(manifest_path()), stored);

  // A failed durable write keeps the previous manifest.
  store_conversation(ordered_json::array());
  {
    // The stored conversation has no turns at this point, so a refresh that got through would
    // write other bytes. Unchanged bytes therefore show that the old file survived, not that the
    // same content was written again.
    ScopedFault rename(FaultPoint::Rename, EIO);
    EXPECT_EQ(outcome(refresh()), kSegmentManifestUnpublished);
  }
  EXPECT_EQ(testing::read_text(manifest_path()), stored);
  // The turns are put back so that the padded session below has to give the first manifest again.
  store_conversation(turns);

  // A session file of exactly the byte bound is read (its last line padded
  // with blanks); one byte more is refused.
  std::string text = testing::read_text(session_file);
  ASSERT_TRUE(text.ends_with("\n"));
  // Fills the file up to the bound exactly. The blanks go in before the final line feed, so the
  // last line stays complete and still parses; after the line feed they would form a line of their
  // own.
  const size_t pad = kSegmentSourceMaxBytes - text.size();
  text.insert(text.size() - 1, std::string(pad, ' '));
  testing::write_file(session_file, text);
  ASSERT_EQ(fs::file_size(session_file), kSegmentSourceMaxBytes);
  Result<ordered_json> largest = refresh();
  ASSERT_TRUE(largest.ok()) << largest.error();
  EXPECT_EQ(*largest, *manifest);
  text.insert(text.size() - 1, " ");
  testing::write_file(session_file, text);
  EXPECT_EQ(outcome(refresh()), kSegmentSourceByteBound);

  // Generation 1 no longer active: the thread authority refuses before the
  // session file (now past its bound) is looked at.
  const fs::path document = state / "journey-threads" / "home.json";
  ordered_json thread = ordered_json::parse(testing::read_text(document));
  // Copied before the first generation is made inactive, so the second keeps the original status
  // and names the same session file.
  ordered_json next = thread["thread"]["generations"][0];
  next["generation"] = 2;
  thread["thread"]["generations"][0]["status"] = "inactive";
  thread["thread"]["generations"].push_back(next);
  thread["thread"]["activeGeneration"] = 2;
  testing::write_file(document, write_pretty(thread));
  EXPECT_EQ(outcome(refresh()), kSessionInspectionMismatch);
  EXPECT_EQ(testing::read_text(manifest_path()), stored);
}

}  // namespace
}  // namespace quillmar
