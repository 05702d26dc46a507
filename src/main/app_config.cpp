/*
 * Builds the fixed configuration and keeps one copy for the whole process. The setter and the
 * getter share one once-flag, so whichever runs first decides the contents and later calls cannot
 * change them.
 */
#include "main/app_config.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/paths.h"
#include "runtime_channel/runtime_channel.h"

namespace quillmar {
namespace {

std::once_flag context_once;
std::unique_ptr<ApplicationContext> context;

}  // namespace

ApplicationContext build_application_context() {
  ApplicationContext c;
  c.product_name = std::string(channel_product_name(build_channel()));
  c.version_text = "0.4.0-alpha.2";
  auto version = parse_semver(c.version_text);
  if (!version) throw std::runtime_error("the configured version is not a semantic version: " + version.error());
  c.version = *version;
  c.identifier = std::string(channel_bundle_identifier(build_channel()));
  c.authors = "Solvan Loom";
  c.description = "Solvan Desktop application";
  c.package_name = "solvan-desktop";
  // The title copies c.product_name, so the name must be set before this line.
  c.window = WindowConfig{"main", "index.html", c.product_name, 1100, 760, 860, 620, false, true};
  c.updater.endpoints = {"https://updates.solvanloom.com/quillmar/{{target}}/{{current_version}}/latest.json"};
  c.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzJERUFCNkQ4NTZFMDcxMgpSV1FTQjI2RmJhdmV3cFVlZFhaZzRoMlIz"
      "LzJXekFxL011bytyTXdZcUVpSW1oSFJ5ZldPUEY1Vwo=";
  return c;
}

void set_application_context(ApplicationContext c) {
  // If a context already exists, c is dropped without an error.
  std::call_once(context_once, [&] { context = std::make_unique<ApplicationContext>(std::move(c)); });
}

Result<std::filesystem::path> app_data_root() { return app_data_dir(application_context().identifier); }

const ApplicationContext& application_context() {
  // If the build throws, the flag stays unset and the next call tries again. After a success the
  // object is never replaced, so returned references stay valid.
  std::call_once(context_once, [] { context = std::make_unique<ApplicationContext>(build_application_context()); });
  return *context;
}

}  // namespace quillmar
