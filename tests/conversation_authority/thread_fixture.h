// A per-home state folder with one Journey whose own thread has one ready
// generation, that generation's Pi session file in "pi-sessions", and Pi's
// own sessions folder, all below a fresh temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/json.h"

namespace quillmar::testing {

// Creates the parent folders first, so that callers can write anywhere below a fresh temporary
// folder.
inline void write_json(const std::filesystem::path& path, const ordered_json& value) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, write_pretty(value));
}

class ThreadFixture : public ::testing::Test {
 protected:
  TempFolder temp;  // first: the paths below are made from it
  // canonical() resolves links in the temporary path and needs the folder to exist already. With a
  // resolved root, paths made here and paths resolved elsewhere have the same text.
  const std::filesystem::path root = std::filesystem::canonical(temp.path());
  const std::filesystem::path state = root / "state";
  const std::filesystem::path pi_sessions = root / "home" / ".pi" / "agent" / "sessions";
  const std::string journey_id = "journey-1";
  const std::string thread_id = "quillmar-thread-journey-1";
  const std::string session_id = "pi-session-1";
  // Kept as text because the session check compares the file as written, not as a path.
  const std::string session_file = (state / "pi-sessions" / "session-1.jsonl").string();
  const std::string activated_at = "2026-01-02T03:04:05.678Z";

  // Leaves a state that passes the session check: the session file exists and the saved thread
  // names it. Both folders of sessions exist before a test body runs.
  ThreadFixture() {
    std::filesystem::create_directories(pi_sessions);
    write_session_header(session_file, session_id);
    thread = own_thread();
    save_thread();
  }

  // Writes two lines of JSON, the session header and one message. The header must stay on one
  // line, hence the compact form. Being given path and id, it also serves for sessions other than
  // the fixture's.
  static void write_session_header(const std::filesystem::path& path, const std::string& id) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, write_compact(ordered_json{{"cwd", "/tmp"},
                                                {"id", id},
                                                {"timestamp", "2026-01-02T03:04:05.678Z"},
                                                {"type", "session"},
                                                {"version", 3}}) +
                         "\n{\"type\":\"message\",\"id\":\"e1\"}\n");
  }

  // Takes the ids from the fixture; for another thread or session the caller must overwrite them
  // in the result.
  ordered_json receipt(uint64_t generation, const std::string& channel = "user") const {
    return ordered_json{{"activatedAt", activated_at},
                        {"commandAuthority", "installed"},
                        {"generation", generation},
                        {"journeyId", journey_id},
                        {"mode", "solvan"},
                        {"piSessionId", session_id},
                        {"runtimeChannel", channel},
                        {"schemaVersion", "1.0.0"},
                        {"solvanConversationId", "solvan-1"},
                        {"threadId", thread_id}};
  }

  // The number goes into both the generation and its receipt so that they agree. Session id and
  // file are the same for every number, so a second generation in one thread needs its own set
  // afterwards.
  ordered_json ready_generation(uint64_t generation = 1) const {
    return ordered_json{{"activatedAt", activated_at},        {"activationReceipt", receipt(generation)},
                        {"createdAt", activated_at},          {"generation", generation},
                        {"piSessionFile", session_file},      {"piSessionId", session_id},
                        {"solvanConversationId", "solvan-1"}, {"status", "ready"}};
  }

  ordered_json own_thread() const {
    return ordered_json{{"activeGeneration", 1},
                        {"createdAt", activated_at},
                        {"generations", ordered_json::array({ready_generation()})},
                        {"journeyId", journey_id},
                        {"runtimeChannel", "user"},
                        {"schemaVersion", "1.0.0"},
                        {"threadId", thread_id}};
  }

  // The file is named after the journey, not the thread: "journey-threads/journey-1.json".
  std::filesystem::path thread_document() const { return state / "journey-threads" / (journey_id + ".json"); }

  // Writes `thread` as the Journey thread document.
  void save_thread() const {
    write_json(thread_document(),
               ordered_json{{"savedAt", activated_at}, {"schemaVersion", "1.0.0"}, {"thread", thread}});
  }

  // The editable copy in memory. Changes reach the disk only through save_thread().
  ordered_json thread;
};

}  // namespace quillmar::testing
