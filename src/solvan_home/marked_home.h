// Marked homes: Solvan home folders that carry Quillmar's marker
// ".solvan-desktop/home.json", written by the host and only read here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/kept_reads.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kHomeMarkerFolder = ".solvan-desktop";
inline constexpr const char* kHomeMarkerFile = "home.json";
inline constexpr uint64_t kHomeMarkerMaxBytes = 4096;
inline constexpr const char* kHomeDatabaseFile = "memory.db";

// What a valid marker carries over. `home_id` is 8 to 64 ASCII letters,
// digits and hyphens, the first a letter or digit: a safe single folder name.
struct HomeMarker {
  std::string home_id;
  std::string created_at;
};

// A marker is an object with exactly "line" ("0.3"), "homeId" (see
// HomeMarker) and "createdAt" (a non-empty string); anything else gives
// nullopt and the caller supplies the sentence.
std::optional<HomeMarker> parse_marker(const ordered_json& value);

// A verified marked home.
struct MarkedHome {
  std::filesystem::path root;      // canonical: no link, ".", ".." or repeated separator
  std::filesystem::path database;  // "memory.db" joined to the path the caller gave
  std::string home_id;
  std::string created_at;

  // Checks `path` and reads its marker afresh. The path must be absolute and
  // name a real folder by its real path: a symbolic link at any level of it,
  // or a ".." component, is refused, and so is a link at any level of the
  // marker's path. Fails with one user sentence naming `path` as given;
  // touches no file. The folders along the way and the marker are noted in
  // `inputs` when given.
  static Result<MarkedHome> open(const std::filesystem::path& path, FileIdentities* inputs = nullptr);
};

}  // namespace quillmar
