#include <signal.h>

#include <fstream>
#include <stdexcept>

#include "pi_fixture/pi_fixture.h"
#include "runtime_channel/runtime_channel.h"
#include "support/process_init.h"

namespace quillmar::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);

std::optional<ordered_json> parse_object(const std::string& line) {
  Result<ordered_json> value = parse_strict_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Replaces `path` whole, so a reader never sees half a file.
void replace_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path staged = path;
  staged += ".new";
  write_file(staged, text);
  std::filesystem::rename(staged, path);
}

// Starts `node` with `args`: a test server whose first output line is
// {"port":<n>}, which goes to `port`. The server ends at the end of its
// input, so it never outlives the test. Throws std::runtime_error naming
// `what` when it does not start.
ChildProcess start_server(const std::filesystem::path& node, std::vector<std::string> args, const std::string& what,
                          int& port) {
  SpawnOptions options;
  options.argv = {node.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.stdin_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(options);
  if (!child) throw std::runtime_error("cannot start " + what + ": " + child.error());
  LineReader reader(child->stdout_fd());
  Result<std::optional<std::string>> first = reader.next();
  std::optional<ordered_json> announced =
      first && first->has_value() ? parse_object(**first) : std::optional<ordered_json>();
  if (!announced || !announced->contains("port") || !(*announced)["port"].is_number_integer()) {
    throw std::runtime_error(what + " did not announce its port");
  }
  port = (*announced)["port"].get<int>();
  return std::move(*child);
}

}  // namespace

std::optional<std::string> test_pi_unavailable() {
  const TestPiPaths& paths = test_pi_paths();
  Result<AppPi> pi = resolve_app_pi(paths.pi_root.parent_path(), paths.host_runtime);
  if (!pi) {
    return "the prepared Pi below " + paths.pi_root.string() + " (with the host runtime " +
           paths.host_runtime.string() + ") is not usable: " + pi.error() +
           " Build core_tests, which runs npm ci for it (cmake/TestPi.cmake).";
  }
  if (!std::filesystem::is_regular_file(paths.fake_provider)) {
    return "the fake model provider " + paths.fake_provider.string() + " is missing";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- FakeReply

FakeReply& FakeReply::when(std::string text_in_last_message) {
  extra_["when"] = std::move(text_in_last_message);
  return *this;
}

FakeReply& FakeReply::role(std::string role_of_last_message) {
  extra_["role"] = std::move(role_of_last_message);
  return *this;
}

FakeReply& FakeReply::delay_ms(int milliseconds) {
  extra_["delayMs"] = milliseconds;
  return *this;
}

FakeReply& FakeReply::tool_call(std::string name, ordered_json arguments) {
  extra_["toolCall"] = ordered_json{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  return *this;
}

FakeReply& FakeReply::fail_with_status(int status) {
  extra_["status"] = status;
  return *this;
}

FakeReply& FakeReply::usage(int prompt_tokens, int completion_tokens) {
  extra_["usage"] = ordered_json{{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}};
  return *this;
}

ordered_json FakeReply::to_json() const {
  ordered_json reply = extra_;
  reply["text"] = text_;
  if (reply.contains("status")) reply["error"] = text_;
  return reply;
}

// ---------------------------------------------------------------- FakeModelProvider

FakeModelProvider::FakeModelProvider(const std::filesystem::path& node, const std::filesystem::path& folder)
    : folder_(folder) {
  std::filesystem::create_directories(folder_);
  set_replies({});
  child_.emplace(start_server(node,
                              {test_pi_paths().fake_provider.string(), "--script", (folder_ / "replies.json").string(),
                               "--requests", (folder_ / "requests.jsonl").string()},
                              "the fake model provider", port_));
}

std::string FakeModelProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeModelProvider::set_replies(const std::vector<FakeReply>& replies) const {
  ordered_json list = ordered_json::array();
  for (const FakeReply& reply : replies) list.push_back(reply.to_json());
  replace_text(folder_ / "replies.json", write_compact(ordered_json{{"replies", list}}));
}

std::vector<ordered_json> FakeModelProvider::requests() const {
  std::vector<ordered_json> out;
  std::ifstream in(folder_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    std::optional<ordered_json> record = parse_object(line);
    if (!record || !record->contains("path") || !(*record)["path"].is_string()) continue;
    const std::string path = (*record)["path"].get<std::string>();
    if (path.ends_with("/chat/completions")) out.push_back((*record)["body"]);
  }
  return out;
}

bool FakeModelProvider::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (requests().size() >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// ---------------------------------------------------------------- FakeAnthropic

FakeAnthropic::FakeAnthropic(const std::filesystem::path& node, const std::filesystem::path& folder,
                             const std::string& text)
    : folder_(folder) {
  std::filesystem::create_directories(folder_);
  child_.emplace(start_server(
      node, {test_pi_paths().fake_anthropic.string(), "--log", (folder_ / "requests.jsonl").string(), "--text", text},
      "the fake Anthropic server", port_));
}

void FakeAnthropic::configure_claude_code(const std::filesystem::path& home) const {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  const ordered_json settings = {{"env",
                                  {{"ANTHROPIC_BASE_URL", url},
                                   {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                                   {"HTTPS_PROXY", url},
                                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                   {"DISABLE_TELEMETRY", "1"},
                                   {"DISABLE_AUTOUPDATER", "1"},
                                   {"DISABLE_ERROR_REPORTING", "1"},
                                   {"CLAUDE_CODE_MAX_RETRIES", "0"}}}};
  std::filesystem::create_directories(home / ".claude");
  write_file(home / ".claude" / "settings.json", write_pretty(settings));
}

std::vector<ordered_json> FakeAnthropic::requests(const std::string& kind) const {
  std::vector<ordered_json> out;
  std::ifstream in(folder_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    std::optional<ordered_json> record = parse_object(line);
    if (record && record->value("kind", "") == kind) out.push_back(std::move(*record));
  }
  return out;
}

std::optional<std::string> test_anthropic_unavailable() {
  const TestPiPaths& paths = test_pi_paths();
  Result<std::filesystem::path> entry = resolve_app_anthropic(paths.anthropic_root.parent_path(), paths.host_runtime);
  if (!entry) {
    return "the prepared Claude Code provider below " + paths.anthropic_root.string() +
           " is not usable: " + entry.error() + " Build core_tests, which installs it (cmake/TestPi.cmake).";
  }
  if (!std::filesystem::is_regular_file(paths.fake_anthropic)) {
    return "the fake Anthropic server " + paths.fake_anthropic.string() + " is missing";
  }
  return std::nullopt;
}

void link_test_anthropic(const std::filesystem::path& app_data) {
  std::filesystem::create_directory_symlink(test_pi_paths().anthropic_root, app_data / "anthropic");
}

// ---------------------------------------------------------------- PiRpc

PiRpc::PiRpc(ChildProcess child) : child_(std::move(child)) {
  out_reader_ = std::thread([this] {
    LineReader reader(child_.stdout_fd(), 64 << 20);
    for (;;) {
      Result<std::optional<std::string>> line = reader.next();
      std::lock_guard<std::mutex> lock(mutex_);
      if (!line || !line->has_value()) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      lines_.push_back(std::move(**line));
      changed_.notify_all();
    }
  });
  err_reader_ = std::thread([this] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(child_.stderr_fd(), buffer, sizeof buffer)) > 0;) {
      std::lock_guard<std::mutex> lock(mutex_);
      stderr_.append(buffer, static_cast<size_t>(n));
    }
  });
}

PiRpc::~PiRpc() {
  if (!child_.try_wait()) {
    (void)child_.kill_group(SIGKILL);
    child_.wait();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

Status PiRpc::send(const ordered_json& command) { return send_raw(write_compact(command) + "\n"); }

Status PiRpc::send_raw(const std::string& bytes) { return child_.write_stdin(bytes); }

void PiRpc::close_input() { child_.close_stdin(); }

std::optional<ordered_json> PiRpc::wait_for(const std::function<bool(const ordered_json&)>& match,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (next_ < lines_.size()) {
      std::optional<ordered_json> value = parse_object(lines_[next_++]);
      if (value && match(*value)) return value;
    }
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next_ == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<ordered_json> PiRpc::wait_for_type(const std::string& type, std::chrono::milliseconds timeout) {
  return wait_for([&](const ordered_json& v) { return v.value("type", "") == type; }, timeout);
}

std::optional<ordered_json> PiRpc::wait_for_response(const std::string& id, std::chrono::milliseconds timeout) {
  return wait_for(
      [&](const ordered_json& v) {
        return v.value("type", "") == "response" && v.contains("id") && v["id"].is_string() && v["id"] == id;
      },
      timeout);
}

ExitStatus PiRpc::finish(std::chrono::milliseconds timeout) {
  close_input();
  const auto deadline = Clock::now() + timeout;
  std::optional<ExitStatus> status;
  while (!(status = child_.try_wait())) {
    if (Clock::now() >= deadline) {
      (void)child_.kill_group(SIGKILL);
      status = child_.wait();
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return *status;
}

std::vector<std::string> PiRpc::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string PiRpc::stderr_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

// ---------------------------------------------------------------- RealPi

RealPi::RealPi() {
  if (std::optional<std::string> why = test_pi_unavailable()) throw std::runtime_error(*why);
  const TestPiPaths& paths = test_pi_paths();
  host_runtime = paths.host_runtime;
  app_data = data_home / std::string(channel_bundle_identifier(build_channel()));
  for (const auto& folder : {home / ".pi" / "agent", app_data, work, session_dir}) {
    std::filesystem::create_directories(folder);
  }
  // The application's Pi install folder is <app_data>/pi/pi-<version>-<hex>.
  std::filesystem::create_directory_symlink(paths.pi_root, app_data / "pi");
  Result<AppPi> resolved = resolve_app_pi(app_data, host_runtime);
  if (!resolved) throw std::runtime_error("the linked Pi install does not resolve: " + resolved.error());
  pi = std::move(*resolved);

  provider = std::make_unique<FakeModelProvider>(pi.node, temp / "provider");
  const ordered_json models = {
      {"providers",
       {{"fake",
         {{"baseUrl", provider->base_url()},
          {"api", "openai-completions"},
          {"apiKey", "fake-key"},
          {"models",
           ordered_json::array({{{"id", "fake-model"},
                                 {"name", "Fake Model"},
                                 {"contextWindow", 32000},
                                 {"maxTokens", 1024},
                                 {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}}}})}}}}}};
  write_file(home / ".pi" / "agent" / "models.json", write_pretty(models));
}

std::map<std::string, std::string> RealPi::environment() const {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", data_home.string()},
          {"PI_OFFLINE", "1"},
          {"PI_SKIP_VERSION_CHECK", "1"},
          {"PATH", pi.node.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin"}};
}

std::vector<std::string> RealPi::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> out = {pi.node.string(), pi.script.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::unique_ptr<PiRpc> RealPi::start(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extra_env,
                                     const std::filesystem::path& cwd) const {
  SpawnOptions options;
  options.argv = argv(args);
  options.environment = environment();
  for (const auto& [name, value] : extra_env) options.environment[name] = value;
  options.working_folder = cwd.empty() ? work : cwd;
  options.stdin_mode = Stdio::Pipe;
  Result<ChildProcess> child = spawn(options);
  if (!child) throw std::runtime_error("cannot start Pi: " + child.error());
  return std::make_unique<PiRpc>(std::move(*child));
}

void RealPi::write_settings(const ordered_json& settings) const {
  write_file(home / ".pi" / "agent" / "settings.json", write_pretty(settings));
}

std::filesystem::path RealPi::default_session_dir(const std::filesystem::path& cwd) const {
  std::string name = cwd.string();
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return home / ".pi" / "agent" / "sessions" / ("--" + name + "--");
}

ScopedPiEnvironment::ScopedPiEnvironment(const RealPi& pi)
    : home_("HOME", pi.home.string()),
      data_home_("XDG_DATA_HOME", pi.data_home.string()),
      offline_("PI_OFFLINE", "1") {}

// ---------------------------------------------------------------- session files

std::optional<std::filesystem::path> find_session_file(const std::filesystem::path& folder,
                                                       const std::string& session_id) {
  std::error_code ec;
  const std::string suffix = "_" + session_id + ".jsonl";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) return entry.path();
  }
  return std::nullopt;
}

std::vector<ordered_json> read_session_entries(const std::filesystem::path& file) {
  std::vector<ordered_json> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::optional<ordered_json> entry = parse_object(line);
    EXPECT_TRUE(entry.has_value()) << file << ": not a JSON object: " << line;
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

// ---------------------------------------------------------------- PiFixtureTest

void PiFixtureTest::SetUp() {
  init_process();
  if (std::optional<std::string> why = test_pi_unavailable()) GTEST_SKIP() << *why;
  real = std::make_unique<RealPi>();
}

}  // namespace quillmar::testing
