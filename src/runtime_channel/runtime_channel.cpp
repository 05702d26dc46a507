/*
 * Compile-time macros fix one channel, and small tables turn it into the texts that the other
 * functions compare or report. Two checks build on those tables: one ties the caller's bundle
 * identifier and data folder to the channel, the other asks a replaceable lookup whether the user
 * edition is running. The default lookup makes a blocking session bus query and returns an empty
 * list when the bus cannot be reached. Nothing is remembered between calls.
 */
#include "runtime_channel/runtime_channel.h"

#include <gio/gio.h>

#include "support/utf8.h"

namespace quillmar {

RuntimeChannel build_channel() {
#if defined(QUILLMAR_CHANNEL_DEVELOPMENT)
  return RuntimeChannel::Development;
#elif defined(QUILLMAR_CHANNEL_EVALUATION)
  return RuntimeChannel::Evaluation;
#else
  return RuntimeChannel::User;
#endif
}

std::string_view channel_name(RuntimeChannel channel) {
  switch (channel) {
    case RuntimeChannel::User:
      return "user";
    case RuntimeChannel::Development:
      return "development";
    case RuntimeChannel::Evaluation:
      return "evaluation";
  }
  // Reached only for a value outside the enumerators; with no default label, a compiler can still
  // warn when a new channel is not handled above.
  return "user";
}

std::string_view channel_product_name(RuntimeChannel channel) {
  switch (channel) {
    case RuntimeChannel::User:
      return "Quillmar for Solvan";
    case RuntimeChannel::Development:
      return "Quillmar for Solvan Dev";
    case RuntimeChannel::Evaluation:
      return "Quillmar for Solvan Eval";
  }
  return "Quillmar for Solvan";
}

std::string_view channel_bundle_identifier(RuntimeChannel channel) {
  // Evaluation shares the user edition's identifier, and so its data folder name, which is why
  // validate_operational_exclusion has to keep the two apart.
  return channel == RuntimeChannel::Development ? "com.solvanloom.quillmar.dev" : "com.solvanloom.quillmar";
}

std::string_view channel_record_name(RuntimeChannel channel) {
  // Evaluation counts as "user" here, unlike in channel_name, so its records and the user
  // edition's pass each other's channel check.
  return channel == RuntimeChannel::Development ? "development" : "user";
}

Status validate_app_identity(RuntimeChannel channel, std::string_view bundle_identifier,
                             const std::filesystem::path& app_data) {
  std::string_view expected = channel_bundle_identifier(channel);
  std::string last = app_data.filename().string();
  if (last.empty() && app_data.has_parent_path()) last = app_data.parent_path().filename().string();  // "a/b/"
  if (bundle_identifier == expected && is_valid_utf8(last) && last == expected) return {};
  return fail("Runtime channel " + std::string(channel_record_name(channel)) +
              " requires bundle identifier and app data root " + std::string(expected) + ".");
}

std::vector<RunningApplication> running_applications_on_session_bus(std::string_view bundle_identifier) {
  std::vector<RunningApplication> found;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return found;
  std::string name(bundle_identifier);
  // The call consumes the floating argument tuple, so only the reply and the connection are
  // released below. It waits at most 2000 milliseconds; an error or timeout gives a null reply and
  // leaves the list empty.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    // The reply says only that the name is owned, so the display name is filled in here;
    // validate_operational_exclusion compares it as well as the identifier.
    if (owned) found.push_back({name, std::string(channel_product_name(RuntimeChannel::User))});
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return found;
}

Status validate_operational_exclusion(RuntimeChannel channel, const RunningApplications& running) {
  if (channel != RuntimeChannel::Evaluation) return {};
  std::string_view production = channel_bundle_identifier(RuntimeChannel::User);
  for (const RunningApplication& app : running(production)) {
    if (app.bundle_identifier == production && (app.name == "Quillmar" || app.name == "Quillmar for Solvan")) {
      return fail(
          "Close Quillmar for Solvan before opening Quillmar for Solvan Eval. Both applications use the production "
          "app-data boundary.");
    }
  }
  return {};
}

}  // namespace quillmar
