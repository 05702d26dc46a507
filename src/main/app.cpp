/*
 * Sets up what the application shares while it runs: home access, two task pools and the reader
 * for Solvan commit events.
 */
#include "main/app.h"

#include <algorithm>
#include <thread>

#include "main/app_config.h"
#include "pi_worker/commit_replay.h"
#include "solvan_append_outbox/commit_lines.h"

namespace quillmar {

App::App(Desktop& desktop) : desktop_(desktop), homes_(marked_home_access(app_data_root)) {
  // hardware_concurrency may return 0; the floor of 2 then makes the pool arguments 2 and 8.
  size_t cores = std::max(2u, std::thread::hardware_concurrency());
  async_pool_ = std::make_unique<TaskPool>("quillmar-async", cores, cores * 4);
  blocking_pool_ = std::make_unique<TaskPool>("quillmar-blocking", 0, 512);
  set_solvan_commit_reader([](BoundHome& home, const std::string& pi_session_id, const TurnCorrelation& correlation) {
    return read_latest_pi_solvan_commit_events(home, pi_session_id, correlation, process_environment);
  });
}

App::~App() = default;

}  // namespace quillmar
