// Run authorities for registry tests, and `sleep` children.
#pragma once

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "pi_process_registry/pi_process_state.h"
#include "platform/process.h"

namespace quillmar::testing {

// The turn and message ids are derived from the run id, so run "r1" gives "turn-r1", "user-r1" and
// "assistant-r1". The remaining fields are the same for every authority, which lets tests spell
// out the expected JSON.
inline RunAuthority run_authority_for(std::string journey_id, std::string thread_id, std::string run_id) {
  RunAuthority a;
  a.schema_version = "0.1.0";
  a.journey_id = std::move(journey_id);
  a.thread_id = std::move(thread_id);
  // Copied from the field, because the parameter has already been moved from.
  a.harness_conversation_id = a.thread_id;
  a.run_id = std::move(run_id);
  a.turn_id = "turn-" + a.run_id;
  a.generation = 1;
  a.pi_session_id = "session-1";
  a.pi_session_file = "/tmp/session-1.jsonl";
  a.solvan_conversation_id = "conversation-1";
  a.activation_receipt_activated_at = "2026-01-02T03:04:05.000Z";
  a.harness_user_message_id = "user-" + a.run_id;
  a.harness_assistant_message_id = "assistant-" + a.run_id;
  return a;
}

// A running `sleep 30` in its own process group; its handle kills it on drop.
inline PiChildHandle sleeping_child(bool solvan_mode = false) {
  SpawnOptions options;
  options.argv = {"/bin/sleep", "30"};
  // A pipe gives the steering and RPC tests something to write to; sleep never reads it, so small
  // writes just stay in the buffer.
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Null;
  options.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(options);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return std::make_shared<PiChildProcess>(std::move(child).value(), solvan_mode);
}

}  // namespace quillmar::testing
