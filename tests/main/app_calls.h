// Module calls made the way a command body makes them: the parts of one
// application, with the binding as it is at the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "main/app.h"
#include "main/app_parts.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar::testing {

// The bound home as one new call sees it, for one expression:
// journey_thread_path(call_home(app), id).
class CallHome {
 public:
  explicit CallHome(const App& app) : home_(app.bound_home()) {}
  operator BoundHome&() { return home_; }

 private:
  BoundHome home_;
};
inline CallHome call_home(const App& app) { return CallHome(app); }

// The shared host and the bound home as one new call sees them, for one
// expression: solvan_host_bridge::request(host_call(app), method, params).
class HostCall {
 public:
  explicit HostCall(App& app) : app_(app), home_(app.bound_home()) {}
  operator solvan_host_bridge::HostAccess() { return {app_.states().solvan_host, home_}; }

 private:
  App& app_;
  BoundHome home_;
};
inline HostCall host_call(App& app) { return HostCall(app); }

inline Result<std::filesystem::path> journal_path(App& app, std::string_view journey_id) {
  BoundHome home = app.bound_home();
  return turn_journal_path(home, journey_id);
}

inline PoisonMutex& journal_stripe(App& app, std::string_view journey_id) {
  return turn_journal_stripe(app.states().journey_projection_persistence, journey_id);
}

inline Result<TurnJournalRecord> admit_journal(App& app, const TurnJournalAuthority& authority) {
  BoundHome home = app.bound_home();
  return admit_turn_journal(turn_journals(app, home), authority);
}

inline Status adopt_journal(App& app, const TurnJournalAuthority& authority, std::optional<TurnTerminalOutcome> outcome,
                            const TurnTerminalEvidence& evidence) {
  BoundHome home = app.bound_home();
  return adopt_terminal_journal(turn_journals(app, home), authority, outcome, evidence);
}

}  // namespace quillmar::testing
