/*
 * Turns the outcome of RuntimeChannelProfile::active into a flat report and then into JSON.
 * inspect_runtime_channel obtains the data folder, checks the identity and calls inspect, which
 * reports the profile, falls back to the bound home when only Pi is lacking, or passes another
 * error to unavailable. Each route starts from the same channel constants, and optional members it
 * does not set stay out of the JSON.
 */
#include "runtime_channel/runtime_diagnostic.h"

#include <utility>

#include "pi_toolchain/app_pi.h"
#include "solvan_home/home_binding.h"
#include "solvan_home/path_text.h"

namespace quillmar {

namespace {

// Fills what is known without a home, so a failed report still tells which build and data folder
// it concerns.
RuntimeChannelDiagnostic constants(RuntimeChannel channel, const std::filesystem::path& app_data) {
  RuntimeChannelDiagnostic d;
  d.channel = std::string(channel_name(channel));
  d.product_name = std::string(channel_product_name(channel));
  d.bundle_identifier = std::string(channel_bundle_identifier(channel));
  d.app_data_root = path_text(app_data);
  return d;
}

void set_home(RuntimeChannelDiagnostic& d, const std::filesystem::path& root, const std::filesystem::path& db) {
  d.solvan_home = path_text(root);
  // A root of "/srv/ann" gives "ann"; "/" has an empty last component and leaves the user unset.
  std::string user = path_text(root.filename());
  if (!user.empty()) d.solvan_user = std::move(user);
  d.db_path = path_text(db);
}

}  // namespace

RuntimeChannelDiagnostic RuntimeChannelDiagnostic::inspect(RuntimeChannel channel, BoundHome& home,
                                                           const HostRuntimeLookup& host_runtime) {
  // Dereferenced unchecked: inspect_runtime_channel has already returned if this result is a
  // failure.
  const std::filesystem::path& app_data = *home.app_data();
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(home, host_runtime);
  if (profile) {
    RuntimeChannelDiagnostic d = constants(channel, app_data);
    set_home(d, profile->solvan_home, profile->db_path);
    d.status = "validated";
    d.pi_installed = true;
    d.anthropic_installed = profile->provider_extension.has_value();
    return d;
  }
  // The error text itself is the signal, so kPiNotInstalled must reach this point unaltered by the
  // layers between.
  if (profile.error() != kPiNotInstalled) return unavailable(channel, app_data, profile.error());

  // The failed profile carries no paths, so the home is read again from the binding. The provider
  // member stays unset on this route, because its state was not established.
  const Result<MarkedHome>& bound = home.home();
  if (!bound) return unavailable(channel, app_data, bound.error());
  RuntimeChannelDiagnostic d = constants(channel, app_data);
  set_home(d, bound->root, bound->database);
  d.status = "validated";
  d.pi_installed = false;
  return d;
}

RuntimeChannelDiagnostic RuntimeChannelDiagnostic::unavailable(RuntimeChannel channel,
                                                               const std::filesystem::path& app_data,
                                                               std::string message) {
  RuntimeChannelDiagnostic d = constants(channel, app_data);
  // The search must come before the next line moves the text away.
  d.status = message.find("unbound") != std::string::npos ? "unbound" : "invalid";
  d.message = std::move(message);
  return d;
}

ordered_json RuntimeChannelDiagnostic::to_json() const {
  // An ordered object keeps insertion order, so the order of these assignments is the order of the
  // output.
  ordered_json out = ordered_json::object();
  out["channel"] = channel;
  out["productName"] = product_name;
  out["bundleIdentifier"] = bundle_identifier;
  out["appDataRoot"] = app_data_root;
  if (solvan_home) out["solvanHome"] = *solvan_home;
  if (solvan_user) out["solvanUser"] = *solvan_user;
  if (db_path) out["dbPath"] = *db_path;
  out["status"] = status;
  if (message) out["message"] = *message;
  if (pi_installed) out["piInstalled"] = *pi_installed;
  if (anthropic_installed) out["anthropicInstalled"] = *anthropic_installed;
  return out;
}

Result<ordered_json> inspect_runtime_channel(BoundHome& home, std::string_view bundle_identifier) {
  const Result<std::filesystem::path>& app_data = home.app_data();
  if (!app_data) return app_data.failure();
  const RuntimeChannel channel = build_channel();
  // Checked before inspect, so a build under the wrong identity does not go on to resolve a home
  // or an install.
  Status identity = validate_app_identity(channel, bundle_identifier, *app_data);
  if (!identity) return identity.failure();
  return RuntimeChannelDiagnostic::inspect(channel, home).to_json();
}

}  // namespace quillmar
