// A resources folder whose "solvan-host" runs the scripted host: each
// method's answer is set by the test, and every request is recorded.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "solvan_host_bridge/runtime_folder.h"
#include "support/json.h"

namespace quillmar::testing {

class ScriptedHost {
 public:
  ScriptedHost() {
    std::filesystem::copy_file(
        std::filesystem::path(QUILLMAR_SOURCE_DIR) / "tests" / "solvan_host_bridge" / "fixtures" / "scripted_host.mjs",
        runtime_.host_script(), std::filesystem::copy_options::overwrite_existing);
    runtime_.write_receipt();
    save();
  }

  const std::filesystem::path& resources() const { return runtime_.resources(); }

  void answer(const std::string& method, ordered_json result) {
    answers_[method] = ordered_json{{"result", std::move(result)}};
    save();
  }
  void refuse(const std::string& method, const std::string& name, const std::string& reason) {
    answers_[method] = refusal(name, reason);
    save();
  }
  // The next request of `method` gets the first of `steps`, the one after
  // it the second, later ones the last; each step is one of the forms below.
  void answer_in_turn(const std::string& method, std::vector<ordered_json> steps) {
    answers_[method] = ordered_json{{"steps", std::move(steps)}, {"from", requests_of(method).size()}};
    save();
  }
  static ordered_json result(ordered_json value) { return {{"result", std::move(value)}}; }
  // A result sent as this JSON text, byte for byte (1.0 stays 1.0).
  static ordered_json result_text(std::string text) { return {{"resultText", std::move(text)}}; }
  static ordered_json refusal(const std::string& name, const std::string& reason) {
    return {{"error", {{"name", name}, {"reason", reason}, {"message", "scripted"}}}};
  }
  static ordered_json never_answer() { return {{"hang", true}}; }
  static ordered_json exit_with(const std::string& stderr_text, int code = 1) {
    return {{"exit", {{"stderr", stderr_text}, {"code", code}}}};
  }

  // The requests so far, each {method, params}, in order.
  std::vector<ordered_json> requests() const {
    std::vector<ordered_json> out;
    std::ifstream in(runtime_.runtime() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
    return out;
  }
  // The params of the latest request, compact.
  // The requests of `method` so far.
  std::vector<ordered_json> requests_of(const std::string& method) const {
    std::vector<ordered_json> out;
    for (ordered_json& request : requests()) {
      if (request["method"] == method) out.push_back(std::move(request));
    }
    return out;
  }
  std::string last_params() const {
    std::vector<ordered_json> all = requests();
    return all.empty() ? std::string() : write_compact(all.back()["params"]);
  }

 private:
  void save() { write_file(runtime_.runtime() / "answers.json", write_compact(answers_)); }

  RuntimeFolder runtime_;
  ordered_json answers_ = ordered_json::object();
};

}  // namespace quillmar::testing
