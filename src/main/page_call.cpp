#include "main/page_call.h"

#include <set>
#include <vector>

#include "main/command_args.h"
#include "support/json.h"

namespace quillmar {
namespace {

using nlohmann::json;

// Walks a JSON text and stops at the first key repeated within one object;
// `path` is then the keys from the root down to the repeated one.
class RepeatFinder : public nlohmann::json_sax<json> {
 public:
  std::vector<std::string> path;
  bool found = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(size_t) override {
    frames_.push_back({true, {}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(size_t) override {
    frames_.push_back({false, {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    path.push_back(k);
    if (!frames_.back().keys.insert(k).second) {
      found = true;
      return false;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
  };
  // A member's value is complete: its key leaves the path.
  bool value() {
    if (!frames_.empty() && frames_.back().object) path.pop_back();
    return true;
  }
  bool close() {
    frames_.pop_back();
    return value();
  }
  std::vector<Frame> frames_;
};

// The keys from the root of `text` down to its first repeated key; empty
// when no key repeats.
std::vector<std::string> repeated_key_path(std::string_view text) {
  RepeatFinder finder;
  json::sax_parse(text, &finder);
  if (!finder.found) return {};
  return finder.path;
}

// The strict reading of `text` as json; the strict reader's refusal as is.
Result<json> strict_object(std::string_view text) {
  Result<ordered_json> parsed = parse_strict_json(text);
  if (!parsed) return parsed.failure();
  return json(*parsed);
}

}  // namespace

ArgsReading read_command_args(std::string_view command, std::string_view text) {
  if (text.empty()) text = "{}";
  ArgsReading reading;
  // Text the strict reader takes reads the same leniently, so the lenient
  // reading (to tell a malformed body from a refused one) is made only when
  // the strict one fails: a large argument is read once.
  Result<json> strict = strict_object(text);
  if (strict) {
    reading.object = strict->is_object();
    if (reading.object) reading.args = std::move(*strict);
    return reading;
  }
  json lenient = json::parse(text, nullptr, false);
  reading.object = !lenient.is_discarded() && lenient.is_object();
  if (!reading.object) return reading;
  std::vector<std::string> path = repeated_key_path(text);
  reading.args = path.empty() ? strict.failure()
                              : reworded(strict.failure(), invalid_args_text(path.front(), command, strict.error()));
  return reading;
}

namespace {

// Names the call by its "shell" or "command" member; false when it has
// neither (the call stays malformed).
bool route(const json& message, PageCall& call) {
  if (!message.is_object()) return false;
  auto name = [&](const char* key) -> const std::string* {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (const std::string* shell = name("shell")) {
    call.kind = PageCall::Kind::Shell;
    call.name = *shell;
  } else if (const std::string* command = name("command")) {
    call.kind = PageCall::Kind::Command;
    call.name = *command;
  } else {
    return false;
  }
  return true;
}

}  // namespace

PageCall read_page_call(std::string_view text) {
  PageCall call;
  // The message is routed by its strict reading; only when that fails is it
  // read leniently, to route it still and refuse its arguments (text the
  // strict reader takes reads the same leniently).
  Result<json> strict = strict_object(text);
  if (strict) {
    if (!route(*strict, call)) return call;
  } else {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !route(message, call)) return call;
  }
  if (!strict) {
    std::vector<std::string> path = repeated_key_path(text);
    if (path.empty()) {
      call.args = strict.failure();
    } else {
      // A repeat inside the arguments names the argument; one in the envelope names its own key.
      const std::string& key = path.size() >= 2 && path.front() == "args" ? path[1] : path.front();
      call.args = reworded(strict.failure(), invalid_args_text(key, call.name, strict.error()));
    }
    return call;
  }
  auto args = strict->find("args");
  call.args = args != strict->end() && args->is_object() ? std::move(*args) : json::object();
  return call;
}

}  // namespace quillmar
