// The commands with which the setup flow gives the application its Solvan
// home: the folder picker, binding a marked home, inspecting and adopting an
// unmarked one, and creating a new one. The host does the work on the home;
// these check what they can first, refuse a change of home while the
// desktop is busy, and bind the result last, only once the host reports the
// home's database "current".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <vector>

#include "home_state/home_state.h"
#include "runtime_channel/runtime_channel.h"
#include "solvan_host/solvan_host_error.h"
#include "solvan_host_bridge/host_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kHomeSwitchBusy =
    "Quillmar is still working in your current Solvan home. Wait for it to finish, then try again.";
inline constexpr std::string_view kHomeNameInvalid =
    "Your Solvan name must use lowercase letters, digits and single hyphens, up to 80 characters.";
inline constexpr std::string_view kHomeFolderNotAbsolute = "Choose a folder for your Solvan home.";
inline constexpr std::string_view kDefaultHomesFolder = "Solvan Homes";
inline constexpr size_t kHomeNameMaxBytes = 80;

// What the home commands work with.
struct HomeSetup {
  SolvanHostState& host;
  const HomeAccess& homes;
  std::string bundle_identifier;  // the build's, for the identity check
  // Whether the desktop is busy (a Pi run, a compaction or a lifecycle lease).
  std::function<bool()> desktop_is_busy;
};

// The application-data folder, created with its missing parents, that passes
// the build's identity check; or the resolver's, the creation's or the
// identity check's sentence.
Result<std::filesystem::path> validated_app_data_root(const HomeSetup& setup);

// Binds the marked home at `home_path`: opens it, refuses while the desktop
// is busy and another home is bound (binding the bound home again is
// allowed), asks the host for its migration state, which must be "current",
// then writes the binding in `app_data`. The RuntimeChannelDiagnostic of the
// new binding, as JSON. A failure leaves the binding as it was.
// REQUIRES: native_command_serialization::SERIAL held.
Result<ordered_json> bind_marked_home(const HomeSetup& setup, const std::filesystem::path& app_data,
                                      const std::filesystem::path& home_path);

// The home name rule: 1 to 80 bytes of lowercase ASCII letters and digits in
// groups joined by single hyphens.
bool is_home_name(std::string_view name);

// The new home's folder: `folder` (which must be absolute) or `home` joined
// with "Solvan Homes", then `name`. The name is checked first. Touches no file.
Result<std::filesystem::path> home_creation_target(const std::filesystem::path& home,
                                                   const std::optional<std::string>& folder, std::string_view name);

// The refusal of a non-user build for a path with a ".solvan-looms"
// component (ASCII case ignored); nothing otherwise.
std::optional<std::string> adoption_channel_refusal(RuntimeChannel channel, const std::filesystem::path& path);

// The sentence for a failed "createMarkedHome" of `home_path`, and for a
// failed "adoptHome" or "inspectHomeForAdoption" of `home_path` as the page
// sent it. A Rejected error is told by its reason alone; everything the
// tables do not name gets describe()'s sentence.
std::string describe_home_creation(const SolvanHostError& error, const std::filesystem::path& home_path);
std::string describe_home_adoption(const SolvanHostError& error, std::string_view home_path);

// The title of the folder picker for a runtime directory of `kind`
// ("solvanHome" or "homeFolder"); empty for any other kind.
std::string_view runtime_directory_picker_title(std::string_view kind);

// The answer for what the folder picker returned: the chosen folder's
// canonical path, or null when the user cancelled.
Result<ordered_json> picked_runtime_directory(const std::vector<std::filesystem::path>& chosen);

// The four home commands; each holds SERIAL (taken by its caller).
// bind_solvan_home, adopt_solvan_home and create_solvan_home answer a
// RuntimeChannelDiagnostic; inspect_home_for_adoption answers the host's
// inspection unchanged and neither tests whether the desktop is busy nor
// changes anything.
Result<ordered_json> bind_solvan_home(const HomeSetup& setup, const std::filesystem::path& home_path);
Result<ordered_json> inspect_home_for_adoption(const HomeSetup& setup, const std::string& home_path);
Result<ordered_json> adopt_solvan_home(const HomeSetup& setup, const std::string& home_path,
                                       const std::vector<std::string>& expected_pending);
Result<ordered_json> create_solvan_home(const HomeSetup& setup, const std::string& user_name,
                                        const std::optional<std::string>& folder);

}  // namespace quillmar
