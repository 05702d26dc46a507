// The build's fixed identity: which edition this executable is, under which
// bundle identifier and application-data folder it may run, and what it
// calls itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillmar {

enum class RuntimeChannel { User, Development, Evaluation };

// The channel this executable was built for.
RuntimeChannel build_channel();

std::string_view channel_name(RuntimeChannel channel);
std::string_view channel_product_name(RuntimeChannel channel);
std::string_view channel_bundle_identifier(RuntimeChannel channel);
// The channel under which stored records and identity messages count.
std::string_view channel_record_name(RuntimeChannel channel);

// Passes when the bundle identifier is the channel's and the folder's last
// component is that identifier too.
Status validate_app_identity(RuntimeChannel channel, std::string_view bundle_identifier,
                             const std::filesystem::path& app_data);

struct RunningApplication {
  std::string bundle_identifier;
  std::string name;
};

// The running applications registered under a bundle identifier.
using RunningApplications = std::function<std::vector<RunningApplication>(std::string_view bundle_identifier)>;

// The running applications as the session bus knows them: an instance owns
// the bus name of its bundle identifier.
std::vector<RunningApplication> running_applications_on_session_bus(std::string_view bundle_identifier);

// Refuses an evaluation build while the user edition runs; the other
// channels pass at once.
Status validate_operational_exclusion(RuntimeChannel channel,
                                      const RunningApplications& running = running_applications_on_session_bus);

}  // namespace quillmar
