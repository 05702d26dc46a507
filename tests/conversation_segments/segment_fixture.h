// A bound Solvan home whose Journey "journey-1" has its own thread with one
// ready generation and that generation's Pi session file, an application on
// a FakeDesktop to call the segment commands as the page does, and builders
// of the documents the commands read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fake_desktop.h"
#include "common/temp_folder.h"
#include "conversation_segments/segment_publish.h"
#include "conversation_segments/segment_store.h"
#include "conversation_segments/session_text.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "pi_worker/turn_fixture.h"
#include "support/json.h"

namespace quillmar::testing {

class SegmentFixture : public TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    if (HasFatalFailure()) return;
    authority = turn_authority_in(state, "run-1");
    write_thread_document_in(state, authority);
  }

  const std::string& journey() const { return authority.journey_id; }
  const std::string& thread() const { return authority.thread_id; }
  const std::string& session_id() const { return authority.pi_session_id; }
  const std::string& session_file() const { return authority.pi_session_file; }

  // The page's arguments naming the generation, with `extra` added.
  nlohmann::json args(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json a{{"journeyId", journey()},
                     {"threadId", thread()},
                     {"generation", 1},
                     {"sessionId", session_id()},
                     {"sessionFile", session_file()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
    return a;
  }
  Result<ordered_json> run(const std::string& command, const nlohmann::json& arguments) {
    return run_command(*app, *find_command(command), arguments);
  }
  static std::string outcome(const Result<ordered_json>& r) { return r.ok() ? r->dump() : r.error(); }

  std::filesystem::path manifest_path() const {
    return state / "conversation-segments" / journey() / thread() / "generation-1.json";
  }
  std::filesystem::path folder() const {
    return state / "conversation-segments" / journey() / thread() / "generation-1.segments";
  }
  std::filesystem::path segment_file(const std::string& id) const { return folder() / (id + ".json"); }
  std::filesystem::path receipt_path() const { return folder() / "complete.json"; }
  std::filesystem::path projection_path() const {
    return state / "dedicated-journey-conversations" / journey() / "generation-1.json";
  }

  // A session of the generation: `closed` checkpoints, each after a user
  // message and its answer, then one more exchange.
  void write_session(int closed) const {
    SessionText s(session_id());
    for (int i = 0; i < closed; ++i) {
      const std::string kept = s.message("user");
      s.message("assistant");
      s.compaction(kept);
    }
    s.message("user");
    s.message("assistant");
    write_file(session_file(), s.text());
  }

  // The stored conversation, with the last turn `last_turn` when given.
  void write_projection(const std::optional<std::string>& last_turn = std::nullopt) const {
    ordered_json turns = ordered_json::array();
    if (last_turn) turns.push_back({{"turnId", *last_turn}});
    std::filesystem::create_directories(projection_path().parent_path());
    write_file(projection_path(), ordered_json{{"conversation", {{"reconciliation", {{"turns", turns}}}}}}.dump());
  }

  // A stored manifest of `closed` closed segments and a current one.
  Result<ordered_json> refresh(int closed) {
    write_session(closed);
    if (!std::filesystem::exists(projection_path())) write_projection();
    return run("refresh_conversation_segments", args());
  }

  // A rendered segment of `messages` messages whose last turn is `last_turn`.
  std::string payload(size_t messages, const std::optional<std::string>& last_turn = std::nullopt,
                      const std::string& note = "") const {
    ordered_json listed = ordered_json::array();
    for (size_t i = 0; i < messages; ++i) listed.push_back({{"id", "m" + std::to_string(i)}, {"role", "user"}});
    ordered_json turns = ordered_json::array();
    if (last_turn) turns.push_back({{"turnId", *last_turn}});
    ordered_json live{{"generation", 1},
                      {"harnessConversationId", thread()},
                      {"journeyId", journey()},
                      {"piSessionId", session_id()}};
    ordered_json conversation{{"id", thread()},
                              {"journeyId", journey()},
                              {"liveIdentity", live},
                              {"messages", listed},
                              {"reconciliation", {{"turns", turns}}}};
    ordered_json document{{"conversation", conversation}, {"schemaVersion", "1.0.0"}};
    if (!note.empty()) document["note"] = note;
    return write_pretty(document);
  }
  static nlohmann::json item(const std::string& id, const std::string& status, const std::string& payload) {
    return {{"segmentId", id}, {"status", status}, {"payload", payload}};
  }
  Result<ordered_json> publish(const nlohmann::json& items) {
    return run("publish_conversation_segment_projections", args({{"projections", items}}));
  }
  ordered_json receipt() const { return nlohmann::ordered_json::parse(read_text(receipt_path())); }
  void write_receipt(const ordered_json& receipt) const {
    std::filesystem::create_directories(folder());
    write_file(receipt_path(), write_pretty(receipt));
  }
  // The module called as the body calls it, for bundles too large to copy
  // through the page's arguments.
  Result<uint64_t> publish_items(const std::vector<SegmentProjectionItem>& items) {
    BoundHome home = app->bound_home();
    return publish_conversation_segment_projections(app->states().journey_projection_persistence, home, at(),
                                                    session_file(), items);
  }
  SegmentCoordinates at() const { return {journey(), thread(), 1, session_id()}; }

  Result<ordered_json> load_all() { return run("load_conversation_segment_projections", args()); }
  Result<ordered_json> load_current() { return run("load_current_conversation_segment_projection", args()); }
  // Both loaders' answers: "ok" or their sentences.
  std::pair<std::string, std::string> loaders() {
    auto text = [](const Result<ordered_json>& r) { return r.ok() ? std::string("ok") : r.error(); };
    return {text(load_all()), text(load_current())};
  }

  RunAuthority authority;
};

}  // namespace quillmar::testing
