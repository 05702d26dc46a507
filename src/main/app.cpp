#include "main/app.h"

#include <algorithm>
#include <thread>

#include "main/app_config.h"

namespace quillmar {

App::App(Desktop& desktop) : desktop_(desktop), homes_(marked_home_access(app_data_root)) {
  size_t cores = std::max(2u, std::thread::hardware_concurrency());
  async_pool_ = std::make_unique<TaskPool>("quillmar-async", cores, cores * 4);
  blocking_pool_ = std::make_unique<TaskPool>("quillmar-blocking", 0, 512);
}

App::~App() = default;

}  // namespace quillmar
