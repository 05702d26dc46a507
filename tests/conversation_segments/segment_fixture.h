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

  RunAuthority authority;
};

}  // namespace quillmar::testing
