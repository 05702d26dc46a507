// A temporary folder holding one outbox path with its side logs, and the
// item builders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "solvan_append_outbox/outbox_items.h"
#include "solvan_append_outbox/outbox_store.h"
#include "solvan_append_outbox/side_logs.h"
#include "support/json.h"

namespace quillmar::testing {

// A fresh temporary folder standing for the per-home state folder.
class OutboxFolder : public ::testing::Test {
 protected:
  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path path() const { return folder_.path() / kOutboxFileName; }
  std::filesystem::path temporary() const { return folder_.path() / "solvan-append-outbox.json.tmp"; }
  std::filesystem::path log(const char* name) const { return folder_.path() / name; }

  // Writes `document` as the outbox file, pretty-printed.
  void store(const ordered_json& document) { write_file(path(), write_pretty(document)); }

  Result<ordered_json> read() { return read_solvan_append_outbox(path()); }

 private:
  TempFolder folder_;
};

}  // namespace quillmar::testing
