// The application's fixed configuration, compiled into the program and
// built once at start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/semver.h"

namespace quillmar {

struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // the page's entry in the embedded files
  std::string title;
  int width, height;          // inner size, logical pixels
  int min_width, min_height;  // minimum inner size
  bool visible;               // false: shown by the ready handler
  bool file_drop;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // with "{{target}}" and "{{current_version}}"
  std::string pubkey;                  // Base64 of a minisign public key file
};

struct ApplicationContext {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;  // the bundle identifier of the build's channel
  std::string authors, description, package_name;
  WindowConfig window;
  UpdaterConfig updater;
};

// Builds the configuration; throws when the version is not a semantic version.
ApplicationContext build_application_context();

// The configuration built at start. REQUIRES: set_application_context ran,
// or builds it on first use.
const ApplicationContext& application_context();
void set_application_context(ApplicationContext context);

// The shell's path resolver: the application-data folder of this build.
Result<std::filesystem::path> app_data_root();

}  // namespace quillmar
