// The Pi child command of one turn: program, arguments, working folder,
// environment and standard streams, built from the run's ProviderConfig and
// RunAuthority, and the argument functions it is made of (manual compaction
// builds its own command from the same functions).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home_state/home_state.h"
#include "journey_workspace/turn_folder.h"
#include "openrouter_key/key_store.h"
#include "pi_command/provider_config.h"
#include "pi_events/pi_process_events.h"
#include "platform/process.h"
#include "runtime_channel/runtime_profile.h"
#include "solvan_context/solvan_context.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr const char* kContextFileVariable = "SOLVAN_DESKTOP_CONTEXT_FILE";
inline constexpr const char* kTurnCorrelationVariable = "QUILLMAR_TURN_CORRELATION_V1";
inline constexpr size_t kDisplayArgumentMaxBytes = 80;

// Drops "--session" and "--session-id" with the argument after each, and
// any argument whose part before its first "=" is one of them.
std::vector<std::string> remove_provider_session_args(const std::vector<std::string>& args);

// Drops "-p" and "--print"; the argument after "--mode" becomes "rpc" (one
// is added after a final "--mode"); "--mode" "rpc" is appended when no
// "--mode" occurred. "--mode=x" is an ordinary argument.
std::vector<std::string> solvan_rpc_args(const std::vector<std::string>& args);

// Drops every "--approve" and "--no-approve".
std::vector<std::string> remove_approval_args(const std::vector<std::string>& args);

// Each argument cut to at most 80 bytes on a character boundary (a cut one
// followed by "…"), joined by single blanks.
std::string args_for_display(const std::vector<std::string>& args);

// The turn's working folder: the Journey's registered project folder when it
// is fit, else the neutral folder with a notice. A failure to read the
// registered folder counts as none; a home folder failure T gives
// "Could not resolve your home folder: " T.
Result<WorkspaceResolution> turn_workspace(BoundHome& home, std::string_view journey_id,
                                           const RuntimeChannelProfile& profile);

// The child command: "pi" runs the profile's own Pi, any other program is
// run as given (a bare name found on the trusted PATH); the profile's
// environment, then `working_folder` as the working folder.
SpawnOptions pi_turn_command(std::string_view program, const std::vector<std::string>& args,
                             const RuntimeChannelProfile& profile, const std::filesystem::path& working_folder);

// The correlation as compact JSON, members in protocol order, absent
// optional members left out.
std::string turn_correlation_text(const TurnCorrelation& correlation);

struct TurnCommand {
  SpawnOptions command;  // stdin a pipe in the Solvan and safe test modes and with useStdin
  TurnMode mode = TurnMode::Raw;
  std::string program;  // as given: "cat" in safe test mode, "pi" unresolved
};

// What building a turn's command works with: the turn's view of the bound
// home, the shared Solvan host and the OpenRouter key (for the turn's Solvan
// context) and the page.
struct TurnCommandContext {
  BoundHome& home;
  SolvanHostState& host;
  const openrouter_key::KeyPlace& key;
  const EventSink& events;
};

// Builds the turn's command and sends, on the way, the persona line
// ("stdout"), the extension warnings, context notices and working-folder
// notice ("stderr") and the "started" event. `context_guard` receives the
// turn's Solvan context guard (Solvan mode), also when a later step fails;
// the caller keeps it to the end of the turn. A failure is the text with
// which the turn ends.
Result<TurnCommand> build_turn_command(const TurnCommandContext& context, const RunAuthority& authority,
                                       const ProviderConfig& config, std::string_view prompt,
                                       std::optional<solvan_context::TurnContextGuard>& context_guard);

}  // namespace quillmar
