// Behaviour shared by the documents the page stores directly in the
// application-data folder (agent settings, model intents): their files, their
// size limit and their two page commands. One suite, run once per document
// with that document's names and sentences.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "common/temp_folder.h"
#include "support/result.h"

namespace quillmar::testing {

struct StoredDocumentCase {
  std::string name;  // the instantiation's label
  std::function<Result<std::optional<std::string>>(const std::filesystem::path&)> load;
  std::function<Status(const std::filesystem::path&, std::string_view)> save;
  std::function<Status(std::string_view)> validate;  // the payload check
  std::string load_command, save_command;            // the page's commands
  std::string file, staging;
  size_t max_bytes;
  // A valid document of exactly `size` bytes (a valid text padded with
  // trailing white space).
  std::function<std::string(size_t size)> valid_of_size;
  std::string valid;        // a valid document with its own layout
  std::string other_valid;  // a second, different valid document
  std::string invalid;      // well-formed JSON that breaks a rule
  std::string invalid_message;
  std::string refused;  // another such payload, sent through the save command
  std::string refused_message;
  // The document's sentences.
  std::string malformed, folder_unsafe, file_unsafe, too_large, load_failed, create_folder, target_unsafe,
      staged_unsafe, stage_failed, write_failed, publish_failed;
};

inline void PrintTo(const StoredDocumentCase& c, std::ostream* out) { *out << c.name; }

class StoredDocumentFiles : public ::testing::TestWithParam<StoredDocumentCase> {
 protected:
  const StoredDocumentCase& doc() const { return GetParam(); }
  std::filesystem::path file() const { return folder / doc().file; }
  std::filesystem::path staging() const { return folder / doc().staging; }
  // "ok", "null", the stored text, or the error.
  std::string load() const {
    Result<std::optional<std::string>> r = doc().load(folder);
    if (!r) return r.error();
    return r->has_value() ? **r : "null";
  }
  std::string save(std::string_view payload) const {
    Status s = doc().save(folder, payload);
    return s ? "ok" : s.error();
  }
  // "ok" or the payload check's sentence.
  std::string validate(std::string_view payload) const {
    Status s = doc().validate(payload);
    return s ? "ok" : s.error();
  }

  TempFolder temp;
  std::filesystem::path folder = temp / "data" / "app";
};

}  // namespace quillmar::testing
