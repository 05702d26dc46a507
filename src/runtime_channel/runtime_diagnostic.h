// What the setup and settings screens read about the runtime, and the
// command that serves it. Never fails: every failure becomes an "unbound" or
// "invalid" diagnostic.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime_channel/runtime_channel.h"
#include "runtime_channel/runtime_profile.h"
#include "support/json.h"

namespace quillmar {

struct RuntimeChannelDiagnostic {
  std::string channel;
  std::string product_name;
  std::string bundle_identifier;
  std::string app_data_root;  // path members are UTF-8, invalid bytes as U+FFFD
  std::optional<std::string> solvan_home;
  // The Solvan user name every Pi child gets: the home folder's last
  // component; left out when that is empty.
  std::optional<std::string> solvan_user;
  std::optional<std::string> db_path;
  std::string status;  // "validated", "unbound" or "invalid"
  std::optional<std::string> message;
  std::optional<bool> pi_installed;
  std::optional<bool> anthropic_installed;

  // The diagnostic of `channel` for the bound home `home`, from
  // RuntimeChannelProfile::active; a profile that only lacks Pi still
  // reports the bound home as "validated" with piInstalled false.
  // REQUIRES: home.app_data() succeeds.
  static RuntimeChannelDiagnostic inspect(RuntimeChannel channel, BoundHome& home,
                                          const HostRuntimeLookup& host_runtime = {});

  // "unbound" when `message` contains "unbound", "invalid" otherwise; no
  // home, database or install members.
  static RuntimeChannelDiagnostic unavailable(RuntimeChannel channel, const std::filesystem::path& app_data,
                                              std::string message);

  // Members in the order channel, productName, bundleIdentifier,
  // appDataRoot, solvanHome, solvanUser, dbPath, status, message, piInstalled,
  // anthropicInstalled; absent ones are left out, never null.
  ordered_json to_json() const;
};

// The application-data folder of `home`, the identity check against
// `bundle_identifier`, then inspect for the build's channel.
Result<ordered_json> inspect_runtime_channel(BoundHome& home, std::string_view bundle_identifier);

}  // namespace quillmar
