// A document the page owns, kept byte for byte as one file directly in a
// folder: read only through a real folder and a regular file of bounded
// size, written through a fixed staging name beside it and a rename. Each
// document names its own sentences; a sentence ending in ": " is followed
// by the system's description of the failed file operation.
//
// REQUIRES: native_command_serialization::SERIAL held by every caller (the
// staging name is fixed, so two saves must never overlap).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

struct StoredDocumentTexts {
  std::string_view folder_missing;  // the folder vanished between creation and check
  std::string_view inspect_folder;  // ": "
  std::string_view folder_unsafe;   // the folder is not itself a folder (a link to one included)
  std::string_view inspect_file;    // ": "
  std::string_view file_unsafe;     // the document is not itself a regular file
  std::string_view too_large;
  std::string_view load_failed;     // ": "
  std::string_view create_folder;   // ": "
  std::string_view inspect_target;  // ": "
  std::string_view target_unsafe;
  std::string_view inspect_staged;  // ": "
  std::string_view clear_staged;    // ": "
  std::string_view staged_unsafe;
  std::string_view stage_failed;    // ": "
  std::string_view write_failed;    // ": "
  std::string_view publish_failed;  // ": "
};

struct StoredDocument {
  const char* file;     // "name.json"
  const char* staging;  // "name.json.tmp"
  uint64_t max_bytes;
  const StoredDocumentTexts* texts;
  // The document's rules; refuses with the document's own sentence.
  Status (*validate)(std::string_view text);
};

// Passes when `folder` (links followed) cannot be looked up and `must_exist`
// is false; otherwise its own entry must be a folder.
Status validate_safe_directory(const std::filesystem::path& folder, bool must_exist, const StoredDocumentTexts& texts);

// The stored text, validated, or nullopt when no document can be looked up
// (no file, a dangling link, no access). The size is checked from the
// entry before a byte is read.
Result<std::optional<std::string>> load_stored_document(const std::filesystem::path& folder, const StoredDocument& doc);

// Validates `payload` before touching the disk, creates `folder` (0777
// before the umask) when missing, clears a stale regular staging file, and
// publishes the payload by a flushed staging file (0666 before the umask)
// and a rename; the folder is not flushed. On failure the stored file is
// as it was.
Status save_stored_document(const std::filesystem::path& folder, std::string_view payload, const StoredDocument& doc);

}  // namespace quillmar
