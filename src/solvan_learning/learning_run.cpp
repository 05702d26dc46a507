/*
 * Turns a run into JSON with its keys in a fixed order, writing null for "message" when the run
 * has none.
 */
#include "solvan_learning/learning_run.h"

namespace quillmar {

ordered_json to_json(const LearningRun& run) {
  return ordered_json{
      {"at", run.at},           {"outcome", run.outcome},
      {"pieces", run.pieces},   {"memories", run.memories},
      {"failed", run.failed},   {"skipped", run.skipped},
      {"waiting", run.waiting}, {"message", run.message ? ordered_json(*run.message) : ordered_json(nullptr)}};
}

}  // namespace quillmar
