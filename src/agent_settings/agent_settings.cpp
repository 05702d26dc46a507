/*
 * Defines which texts count as an agent settings document and binds those rules to the generic
 * stored-document code. validate_agent_settings_payload parses a text once and walks it from the
 * root down, handing models, thinking levels and override tables to the small validators, and the
 * first refusal ends the walk. Load and save pass kDocument to the storage functions, which call
 * the same validator back through its function pointer, so both directions apply identical rules.
 * Nothing here changes after start-up; the validators work only on their arguments.
 */
#include "agent_settings/agent_settings.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "agent_settings/stored_document.h"
#include "support/json.h"

namespace quillmar {

namespace {

// Shared by the storage sentences and the payload check, so an oversized document reads the same
// whether its file size or its text length gave it away.
constexpr const char* kTooLarge = "Agent settings exceed the storage limit.";

// Sentences ending in ": " get the system's description appended; the others are shown as they
// stand.
constexpr StoredDocumentTexts kTexts{
    .folder_missing = "Agent settings directory does not exist.",
    .inspect_folder = "Could not inspect agent settings directory: ",
    .folder_unsafe = "Agent settings directory is unsafe.",
    .inspect_file = "Could not inspect agent settings: ",
    .file_unsafe = "Agent settings path is not a safe regular file.",
    .too_large = kTooLarge,
    .load_failed = "Could not load agent settings: ",
    .create_folder = "Could not create agent settings directory: ",
    .inspect_target = "Could not inspect agent settings target: ",
    .target_unsafe = "Agent settings target is not a safe regular file.",
    .inspect_staged = "Could not inspect staged agent settings: ",
    .clear_staged = "Could not clear staged agent settings: ",
    .staged_unsafe = "Staged agent settings path is unsafe.",
    .stage_failed = "Could not stage agent settings: ",
    .write_failed = "Could not write staged agent settings: ",
    .publish_failed = "Could not publish agent settings: ",
};

// Keeps the address of kTexts, not a copy, so that table must live as long as this one.
const StoredDocument kDocument{kAgentSettingsFile, kAgentSettingsStagingFile, kAgentSettingsMaxBytes, &kTexts,
                               &validate_agent_settings_payload};

// Matched byte for byte, so "High" is refused.
constexpr std::string_view kThinkingLevels[] = {"off",  "minimal", "low", "medium",
                                                "high", "xhigh",   "max", "pi-default"};

// Supplies the common opening, so callers pass only the rest: refuse("root is invalid.") gives
// "Agent settings root is invalid."
Error refuse(std::string_view what) { return fail("Agent settings " + std::string(what)); }

// True when every key of `object` is one of `allowed`.
bool exact_json_keys(const ordered_json& object, std::initializer_list<std::string_view> allowed) {
  // get_ref throws when the value is not an object, so callers test is_object() first. Only
  // surplus keys are caught here: an empty object passes, and required members need their own
  // check.
  for (const auto& [key, value] : object.get_ref<const ordered_json::object_t&>()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

// REQUIRES: `value` is null when the member is absent.
Status validate_agent_model(const ordered_json* value) {
  if (!value || !value->is_object()) return refuse("model is invalid.");
  if (!exact_json_keys(*value, {"provider", "model"})) return refuse("model contains unsupported fields.");
  const std::string* provider = json_text_member(*value, "provider");
  const std::string* model = json_text_member(*value, "model");
  // A null pointer becomes an empty view, which valid_agent_value refuses, so a member without
  // usable text ends in the same sentence as a malformed one.
  const std::string_view provider_text = provider ? std::string_view(*provider) : std::string_view();
  const std::string_view model_text = model ? std::string_view(*model) : std::string_view();
  // Only the provider may not contain "/": a model "a/b" passes, a provider "a/b" does not.
  if (!valid_agent_value(provider_text) || provider_text.find('/') != std::string_view::npos ||
      !valid_agent_value(model_text)) {
    return refuse("model selection is invalid.");
  }
  return {};
}

// A null pointer, a value that is not a string and an unknown level all fall through to the one
// refusal at the end.
Status validate_thinking(const ordered_json* value) {
  if (value && value->is_string()) {
    const std::string& level = value->get_ref<const std::string&>();
    if (std::find(std::begin(kThinkingLevels), std::end(kThinkingLevels), level) != std::end(kThinkingLevels)) {
      return {};
    }
  }
  return refuse("thinking level is invalid.");
}

// Both members are optional, so {} passes. A member that is present must be complete: an
// override's model needs provider and model just as the global one does.
Status validate_override_value(const ordered_json& value, std::string_view label) {
  if (!value.is_object()) return refuse(std::string(label) + " is invalid.");
  if (!exact_json_keys(value, {"model", "thinkingLevel"})) {
    return refuse(std::string(label) + " contains unsupported fields.");
  }
  if (const ordered_json* model = json_member(value, "model")) {
    if (Status ok = validate_agent_model(model); !ok) return ok;
  }
  if (const ordered_json* thinking = json_member(value, "thinkingLevel")) {
    if (Status ok = validate_thinking(thinking); !ok) return ok;
  }
  return {};
}

// The members of an object in ascending byte order of their keys.
std::vector<std::pair<const std::string*, const ordered_json*>> by_key(const ordered_json& object) {
  // Holds pointers into `object`, which must outlive the result and stay unmodified while it is
  // used.
  std::vector<std::pair<const std::string*, const ordered_json*>> entries;
  for (const auto& [key, value] : object.get_ref<const ordered_json::object_t&>()) entries.emplace_back(&key, &value);
  // ordered_json keeps the order of the document, so without the sort the reported fault would
  // depend on how the page happened to arrange its entries.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return entries;
}

// Each entry's key is judged before its value, and the first faulty entry in key order decides the
// sentence. With entries "b" and "a1" both faulty, "a1" is the one reported.
Status validate_overrides(const ordered_json& overrides, bool (*valid_key)(std::string_view),
                          std::string_view key_fault, std::string_view label) {
  for (const auto& [key, value] : by_key(overrides)) {
    if (!valid_key(*key)) return refuse(key_fault);
    if (Status ok = validate_override_value(*value, label); !ok) return ok;
  }
  return {};
}

bool journey_id_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// The ranges are spelled out instead of using the C character classes, so the locale has no say
// and bytes from 0x80 up are refused.
bool valid_agent_value(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+-./:_~").find(c) != std::string_view::npos;
  });
}

// The length test comes first, which makes front() and back() valid to call. Inner hyphens may
// repeat: "a--b" passes, "-ab" does not.
bool valid_journey_id(std::string_view text) {
  if (text.size() < 2 || text.size() > 80 || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), journey_id_character);
}

// Splits at the first bar and refuses a second one. "ab|" passes with an empty thread and "ab|cd"
// with both halves checked, while "|cd" fails because the part before the bar may not be empty.
bool valid_conversation_key(std::string_view text) {
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos || text.find('|', bar + 1) != std::string_view::npos) return false;
  const std::string_view thread = text.substr(bar + 1);
  return valid_journey_id(text.substr(0, bar)) && (thread.empty() || valid_journey_id(thread));
}

Status validate_agent_settings_payload(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kAgentSettingsMaxBytes) return fail(kTooLarge);
  Result<ordered_json> parsed = parse_strict_json(text);
  if (!parsed) return refuse("contain malformed JSON.");
  // Refers into `parsed`, as do the member pointers taken below, so `parsed` has to stay alive and
  // unmoved until the end.
  const ordered_json& root = *parsed;
  if (!root.is_object()) return refuse("root is invalid.");
  if (!exact_json_keys(root, {"schemaVersion", "globalProfile", "journeyOverrides", "conversationOverrides"})) {
    return refuse("root contains unsupported fields.");
  }
  const std::string* schema = json_text_member(root, "schemaVersion");
  // Both versions go through the same checks below; neither adds nor drops a member.
  if (!schema || (*schema != "1.0.0" && *schema != "1.1.0")) return refuse("schema version is unsupported.");

  const ordered_json* global = json_member(root, "globalProfile");
  if (!global || !global->is_object()) return refuse("global profile is invalid.");
  if (!exact_json_keys(*global, {"model", "thinkingLevel", "invocationMode"})) {
    return refuse("global profile contains unsupported fields.");
  }
  // Unlike in an override, model and thinking level are required here: an absent member arrives as
  // a null pointer, and the validators refuse that.
  if (Status ok = validate_agent_model(json_member(*global, "model")); !ok) return ok;
  if (Status ok = validate_thinking(json_member(*global, "thinkingLevel")); !ok) return ok;
  const std::string* mode = json_text_member(*global, "invocationMode");
  if (!mode || (*mode != "raw" && *mode != "solvan")) return refuse("invocation mode is invalid.");

  // This table must be present even when there is nothing to override; an empty object is enough.
  const ordered_json* journeys = json_member(root, "journeyOverrides");
  if (!journeys || !journeys->is_object()) return refuse("Journey overrides are invalid.");
  if (Status ok = validate_overrides(*journeys, valid_journey_id, "Journey ID is invalid.", "Journey override"); !ok) {
    return ok;
  }
  // May be left out altogether, but once present it must be an object, so an explicit JSON null is
  // refused.
  if (const ordered_json* conversations = json_member(root, "conversationOverrides")) {
    if (!conversations->is_object()) return refuse("conversation overrides are invalid.");
    if (Status ok = validate_overrides(*conversations, valid_conversation_key, "conversation key is invalid.",
                                       "conversation override");
        !ok) {
      return ok;
    }
  }
  return {};
}

// The caller must hold SERIAL, as for saving. An empty optional means no document could be looked
// up, which is not an error.
Result<std::optional<std::string>> load_agent_settings_at(const std::filesystem::path& folder) {
  return load_stored_document(folder, kDocument);
}

Status save_agent_settings_at(const std::filesystem::path& folder, std::string_view payload) {
  return save_stored_document(folder, payload, kDocument);
}

}  // namespace quillmar
