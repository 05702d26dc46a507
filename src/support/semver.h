// Semantic Versioning 2.0.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillmar {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata after '+', without it; may be empty
};

// Strict: no "v" prefix or surrounding space, no leading zeros in numeric
// parts or numeric pre-release identifiers, no empty identifiers, only
// [0-9A-Za-z-] in identifiers, and major/minor/patch must fit 64 bits.
Result<SemVer> parse_semver(std::string_view text);

// -1, 0 or 1 by SemVer precedence; build metadata is ignored.
int compare_precedence(const SemVer& a, const SemVer& b);

std::string to_string(const SemVer& v);

}  // namespace quillmar
