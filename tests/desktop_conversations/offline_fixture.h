// A bound home for the Desktop Conversation lifecycle where neither Pi nor
// the host is ever reached: the application's Pi logs a run to `pi_log` and
// fails, and the host's runtime is counted in `host_uses` and refused.
#pragma once

#include <filesystem>
#include <string>

#include "conversation_authority/catalog.h"
#include "gtest/gtest.h"
#include "journey_thread/journey_fixture.h"

namespace quillmar::testing {

class OfflineDesktopTest : public BoundHomeFixture {
 protected:
  void SetUp() override {
    BoundHomeFixture::SetUp();
    if (HasFatalFailure()) return;
    install_app_pi(app_data(), "#!/bin/sh\necho \"$@\" >> '" + pi_log.string() + "'\nexit 1\n");
    app.states().solvan_host.resources = [this]() -> Result<std::filesystem::path> {
      ++host_uses;
      return fail("no host in these tests");
    };
    std::filesystem::create_directories(space());
  }

  // The folder of Journey "journey-1"'s catalog and pending records.
  std::filesystem::path space() const { return state / kConversationSpacesFolder / "journey-1"; }
  std::filesystem::path catalog_file() const { return space() / kCatalogFileName; }
  void save_catalog(const ordered_json& catalog) {
    write_file(catalog_file(), serialize_desktop_conversation_catalog(catalog));
  }
  static std::string text(const Result<ordered_json>& r) { return r.ok() ? "ok" : r.error(); }

  std::filesystem::path pi_log = root / "pi-runs.log";
  int host_uses = 0;
};

}  // namespace quillmar::testing
