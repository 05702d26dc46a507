/*
 * Holds one process-wide reader behind a mutex and runs a copy of it for each request.
 */
#include "pi_worker/commit_replay.h"

#include <mutex>

namespace quillmar {
namespace {

struct ReaderSlot {
  std::mutex mutex;
  SolvanCommitReader reader;  // guarded by mutex; empty: the default
};

ReaderSlot& slot() {
  // Built at first use, and the language makes that initialization thread-safe.
  static ReaderSlot instance;
  return instance;
}

}  // namespace

void set_solvan_commit_reader(SolvanCommitReader reader) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  slot().reader = std::move(reader);
}

Result<std::vector<std::string>> read_latest_solvan_commit_lines(BoundHome& home, const std::string& pi_session_id,
                                                                 const TurnCorrelation& correlation) {
  SolvanCommitReader reader;
  {
    std::lock_guard<std::mutex> lock(slot().mutex);
    // The copy lets the reader run without the lock, so a slow one does not hold up
    // set_solvan_commit_reader, and a replaced one can finish.
    reader = slot().reader;
  }
  if (!reader) return std::vector<std::string>{};
  return reader(home, pi_session_id, correlation);
}

}  // namespace quillmar
