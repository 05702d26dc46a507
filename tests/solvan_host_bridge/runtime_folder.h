// A resources folder holding a "solvan-host" runtime folder whose host.mjs
// is the fake host, with a matching pin receipt and node linked to the
// Node.js the tests run.
#pragma once

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "solvan_host/host_fixture.h"
#include "support/hash.h"
#include "support/json.h"

namespace quillmar::testing {

class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::filesystem::create_directories(runtime() / "node" / "bin");
    std::filesystem::copy_file(fake_host_script(), host_script());
    std::filesystem::create_symlink(host_node(), node());
    write_receipt();
  }

  const std::filesystem::path& resources() const { return resources_.path(); }
  std::filesystem::path runtime() const { return resources_ / "solvan-host"; }
  std::filesystem::path host_script() const { return runtime() / "host.mjs"; }
  std::filesystem::path node() const { return runtime() / "node" / "bin" / "node"; }
  std::filesystem::path receipt() const { return runtime() / "pin-receipt.json"; }

  std::string host_digest() const { return sha256_hex(read_file(host_script()).value_or("")); }
  void write_receipt(const ordered_json& receipt) { write_file(this->receipt(), write_pretty(receipt)); }
  void write_receipt() { write_receipt({{"host", {{"sha256", host_digest()}}}, {"platform", "linux-x64"}}); }

 private:
  TempFolder resources_;
};

}  // namespace quillmar::testing
