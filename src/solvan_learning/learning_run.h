// The recorded outcome of one learning run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/json.h"

namespace quillmar {

struct LearningRun {
  std::string at;       // the run's start, RFC 3339 UTC, whole seconds, "Z"
  std::string outcome;  // "learned", "failed" or "no_key"
  uint64_t pieces = 0, memories = 0, failed = 0, skipped = 0, waiting = 0;  // 0 unless learned
  std::optional<std::string> message;

  friend bool operator==(const LearningRun&, const LearningRun&) = default;
};

// {at, outcome, pieces, memories, failed, skipped, waiting, message}.
ordered_json to_json(const LearningRun& run);

}  // namespace quillmar
