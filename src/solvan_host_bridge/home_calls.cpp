/*
 * Builds the params of the three home calls and sends each through request_without_home, returning
 * its HostResult untouched. Paths and names are not checked here, and members are inserted in
 * ascending order because ordered_json keeps them as added.
 */
#include "solvan_host_bridge/home_calls.h"

#include "solvan_host_bridge/solvan_host_bridge.h"

namespace quillmar::solvan_host_bridge {
namespace {

ordered_json wrapped(ordered_json request) {
  ordered_json params = ordered_json::object();
  params["request"] = std::move(request);
  return params;
}

}  // namespace

HostResult create_home(SolvanHostState& state, const std::filesystem::path& home_path, std::string_view user_name) {
  ordered_json request = ordered_json::object();
  // native() passes the path on in its stored form, without conversion.
  request["homePath"] = home_path.native();
  request["userName"] = std::string(user_name);
  return request_without_home(state, "createMarkedHome", wrapped(std::move(request)));
}

HostResult adopt_home(SolvanHostState& state, std::string_view home_path,
                      const std::vector<std::string>& expected_pending) {
  ordered_json request = ordered_json::object();
  // The vector becomes a JSON array in the same order; an empty one is sent as [], not left out.
  request["expectedPending"] = expected_pending;
  request["homePath"] = std::string(home_path);
  return request_without_home(state, "adoptHome", wrapped(std::move(request)));
}

HostResult inspect_home_for_adoption(SolvanHostState& state, std::string_view home_path) {
  ordered_json request = ordered_json::object();
  request["homePath"] = std::string(home_path);
  return request_without_home(state, "inspectHomeForAdoption", wrapped(std::move(request)));
}

}  // namespace quillmar::solvan_host_bridge
