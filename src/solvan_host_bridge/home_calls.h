// The host calls without a home that create, adopt and inspect Solvan homes.
// Each builds its params (members in ascending order) and makes one call on
// the shared host of SolvanHostState, exactly as request_without_home does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "solvan_host/solvan_host.h"
#include "solvan_host_bridge/host_state.h"

namespace quillmar::solvan_host_bridge {

// "createMarkedHome" {request: {homePath, userName}}.
HostResult create_home(SolvanHostState& state, const std::filesystem::path& home_path, std::string_view user_name);

// "adoptHome" {request: {expectedPending, homePath}}.
HostResult adopt_home(SolvanHostState& state, std::string_view home_path,
                      const std::vector<std::string>& expected_pending);

// "inspectHomeForAdoption" {request: {homePath}}.
HostResult inspect_home_for_adoption(SolvanHostState& state, std::string_view home_path);

}  // namespace quillmar::solvan_host_bridge
