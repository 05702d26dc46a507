// A host runtime folder with a pin receipt and a node program, and an
// application-data folder into which Pi and the Claude Code provider can be
// "installed" (receipts and files only), all below a fresh temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "anthropic_provider/anthropic_provider.h"
#include "common/temp_folder.h"
#include "pi_toolchain/app_pi.h"
#include "support/json.h"

namespace quillmar::testing {

struct ToolchainFixture {
  TempFolder temp;
  std::filesystem::path host = temp / "solvan-host";
  std::filesystem::path app_data = temp / "data" / "com.solvanloom.quillmar";
  PinnedPi pi{"@earendil-works/pi-coding-agent", "1.6.0", "0123456789ab" + std::string(52, 'c')};
  PinnedAnthropic anthropic{"abcdef012345" + std::string(52, '1'), "fedcba987654" + std::string(52, '2'), "2.1.0"};

  ToolchainFixture() {
    write_pin_receipt(pin_receipt());
    put_file(host / "node" / "bin" / "node", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(app_data);
  }

  ordered_json pin_receipt() const {
    return ordered_json{
        {"platform", "linux-x64"},
        {"pi", {{"package", pi.package}, {"version", pi.version}, {"lockfileSha256", pi.lockfile_sha256}}},
        {"anthropic",
         {{"sourceSha256", anthropic.source_sha256},
          {"lockfileSha256", anthropic.lockfile_sha256},
          {"claudeCode", anthropic.claude_code}}},
    };
  }
  void write_pin_receipt(const ordered_json& receipt) const { put_file(host / "pin-receipt.json", receipt.dump()); }

  std::filesystem::path pi_folder() const { return install_dir(app_data, pi); }
  std::filesystem::path package_folder() const { return pi_folder() / "node_modules" / pi.package; }
  ordered_json pi_receipt(const std::string& bin = "dist/cli.js") const {
    return ordered_json{
        {"package", pi.package}, {"version", pi.version}, {"lockfileSha256", pi.lockfile_sha256}, {"bin", bin}};
  }
  // The receipt, and an executable command script at "dist/cli.js".
  void install_pi(const ordered_json& receipt) const {
    put_file(pi_folder() / kInstallReceiptFile, receipt.dump());
    put_file(package_folder() / "dist" / "cli.js", "#!/usr/bin/env node\n", 0755);
  }
  void install_pi() const { install_pi(pi_receipt()); }

  std::filesystem::path provider_folder() const { return install_dir(app_data, anthropic); }
  ordered_json provider_receipt() const {
    return ordered_json{{"kind", "anthropic"},
                        {"sourceSha256", anthropic.source_sha256},
                        {"lockfileSha256", anthropic.lockfile_sha256},
                        {"entry", kAnthropicEntry}};
  }
  // The receipt, and a (not executable) entry file.
  void install_anthropic(const ordered_json& receipt) const {
    put_file(provider_folder() / kInstallReceiptFile, receipt.dump());
    put_file(provider_folder() / kAnthropicEntry, "export default {}\n", 0644);
  }
  void install_anthropic() const { install_anthropic(provider_receipt()); }
};

}  // namespace quillmar::testing
