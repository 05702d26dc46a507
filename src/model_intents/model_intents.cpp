/*
 * Checks a model-intents text against its schema and hands loading and saving to the shared
 * stored-document routines. The validator parses the text once and walks from the root to each
 * intent and then to that intent's model; the first check that fails ends the walk with its own
 * sentence. Load and save both pass kDocument, which bundles the file names, the size limit, the
 * error sentences and this validator. The parsed tree is only read and then dropped, and the one
 * thing carried from intent to intent is the set of ids already seen.
 */
#include "model_intents/model_intents.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "agent_settings/stored_document.h"
#include "support/json.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

// Shared by kTexts and the validator, so an oversized document gives the same sentence whichever
// of them reports it.
constexpr const char* kTooLarge = "Model intents exceed the storage limit.";

constexpr StoredDocumentTexts kTexts{
    .folder_missing = "Model intents directory does not exist.",
    .inspect_folder = "Could not inspect model intents directory: ",
    .folder_unsafe = "Model intents directory is unsafe.",
    .inspect_file = "Could not inspect model intents: ",
    .file_unsafe = "Model intents path is not a safe regular file.",
    .too_large = kTooLarge,
    .load_failed = "Could not load model intents: ",
    .create_folder = "Could not create model intents directory: ",
    .inspect_target = "Could not inspect model intents target: ",
    .target_unsafe = "Model intents target is not a safe regular file.",
    .inspect_staged = "Could not inspect staged model intents: ",
    .clear_staged = "Could not clear staged model intents: ",
    .staged_unsafe = "Staged model intents path is unsafe.",
    .stage_failed = "Could not stage model intents: ",
    .write_failed = "Could not write staged model intents: ",
    .publish_failed = "Could not publish model intents: ",
};

// The initialisers are positional, and the two file names have the same type, so swapping them
// would still compile. The pointer to kTexts stays valid because kTexts has static storage.
const StoredDocument kDocument{kModelIntentsFile, kModelIntentsStagingFile, kModelIntentsMaxBytes, &kTexts,
                               &validate_model_intents_payload};

// Compared byte for byte, so "High" is refused. validate_intent scans the whole array, so a level
// added here is accepted at once.
constexpr std::string_view kThinkingLevels[] = {"pi-default", "off",  "minimal", "low",
                                                "medium",     "high", "xhigh",   "max"};

// One JSON value; a key repeated in an object keeps its first place and its
// last value. Invalid UTF-8, numbers out of range and a byte order mark are
// refused. Lenient about repeats on purpose: that is how these documents were always read.
std::optional<ordered_json> parse_document(std::string_view text) {
  // The JSON parser skips a leading byte order mark by itself, so the refusal has to come before
  // the parse.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ordered_json value = ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a syntax error comes back as a discarded value instead of a throw.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Every key present is expected (checked first), then every expected key
// is present.
Status exact_json_keys(const ordered_json& object, std::initializer_list<std::string_view> expected,
                       std::string_view label) {
  // get_ref throws for any other JSON type, so callers test is_object() first. Together the two
  // loops prove that the key set equals `expected`, which lets callers use at() on those keys
  // without a throw.
  for (const auto& [key, value] : object.get_ref<const ordered_json::object_t&>()) {
    if (std::find(expected.begin(), expected.end(), key) == expected.end()) {
      return fail("Model intents " + std::string(label) + " contains an unsupported field.");
    }
  }
  for (std::string_view key : expected) {
    if (!object.contains(key)) return fail("Model intents " + std::string(label) + " is missing a required field.");
  }
  return {};
}

// The ranges are spelled out because std::isalnum depends on the locale and is undefined for
// negative char values.
bool ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_intent_id(std::string_view id) {
  // The length test comes first, so front() and back() never see an empty view. "a", "-ab" and
  // "Ab" fail, while "a--b" passes because only the ends are barred from being hyphens.
  if (id.size() < 2 || id.size() > 80 || id.front() == '-' || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_label_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

Status validate_intent_model(const ordered_json& model) {
  if (!model.is_object()) return fail("Model intent model is invalid.");
  if (Status keys = exact_json_keys(model, {"provider", "model"}, "intent model"); !keys) return keys;
  const std::string* provider = json_text_member(model, "provider");
  // valid_machine_value allows a slash, so the provider needs this extra test. "a/b" is therefore
  // refused as a provider but accepted as a model.
  if (!provider || !valid_machine_value(*provider) || provider->find('/') != std::string::npos) {
    return fail("Model intent provider is invalid.");
  }
  const std::string* id = json_text_member(model, "model");
  if (!id || !valid_machine_value(*id)) return fail("Model intent model is invalid.");
  return {};
}

// `seen_ids` belongs to the caller and must be the same set for every intent of one document, or
// duplicates go unnoticed.
Status validate_intent(const ordered_json& intent, std::set<std::string>& seen_ids) {
  if (!intent.is_object()) return fail("Model intent is invalid.");
  if (Status keys = exact_json_keys(intent, {"id", "label", "model", "thinkingLevel"}, "intent"); !keys) return keys;
  const std::string* id = json_text_member(intent, "id");
  if (!id || !valid_intent_id(*id)) return fail("Model intent identity is invalid.");
  // insert() reports false when the id is already there. The id's form was checked just before, so
  // only lower-case ids enter the set and two of them cannot differ by case alone.
  if (!seen_ids.insert(*id).second) return fail("Model intent identity is already used.");
  const std::string* label = json_text_member(intent, "label");
  // The parser has already refused invalid UTF-8, which meets the precondition of valid_label.
  if (!label || !valid_label(*label)) return fail("Model intent label is invalid.");
  if (Status model = validate_intent_model(intent.at("model")); !model) return model;
  const std::string* level = json_text_member(intent, "thinkingLevel");
  if (!level ||
      std::find(std::begin(kThinkingLevels), std::end(kThinkingLevels), *level) == std::end(kThinkingLevels)) {
    return fail("Model intent thinking level is invalid.");
  }
  return {};
}

}  // namespace

bool valid_label(std::string_view label) {
  // next_scalar moves `at` forward, so the loop has no step of its own. The scan covers the
  // untrimmed label: a trailing tab is refused here rather than trimmed away below.
  for (size_t at = 0; at < label.size();) {
    if (is_label_control(next_scalar(label, &at))) return false;
  }
  // The limit counts scalar values, not bytes: 80 times "é" is 160 bytes and passes. A label of
  // spaces alone trims to a count of 0 and fails.
  const size_t count = utf8_length(trim_white_space(label));
  return count >= 1 && count <= 80;
}

bool valid_machine_value(std::string_view text) {
  // The empty test must precede front(). Bytes of non-ASCII characters match neither test below,
  // so such text is refused.
  if (text.empty() || text.size() > 160 || !ascii_alphanumeric(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alphanumeric(c) || std::string_view("+-./:_").find(c) != std::string_view::npos;
  });
}

Status validate_model_intents_payload(std::string_view text) {
  // Tested before parsing, so the parser never works on more than 65536 bytes; a text of exactly
  // that size still passes.
  if (text.size() > kModelIntentsMaxBytes) return fail(kTooLarge);
  std::optional<ordered_json> parsed = parse_document(text);
  if (!parsed) return fail("Model intents contain malformed JSON.");
  const ordered_json& root = *parsed;
  if (!root.is_object()) return fail("Model intents root is invalid.");
  if (Status keys = exact_json_keys(root, {"schemaVersion", "intents"}, "root"); !keys) return keys;
  const std::string* schema = json_text_member(root, "schemaVersion");
  // An exact text comparison: the number 1 and the text "1.0" are both unsupported.
  if (!schema || *schema != "1.0.0") return fail("Model intents schema version is unsupported.");
  const ordered_json& intents = root.at("intents");
  if (!intents.is_array()) return fail("Model intents collection is invalid.");
  // Twelve intents pass and thirteen fail; an empty array is a valid document.
  if (intents.size() > kModelIntentsMaxCount) return fail("Model intents reached their limit.");
  std::set<std::string> seen_ids;
  for (const ordered_json& intent : intents) {
    if (Status ok = validate_intent(intent, seen_ids); !ok) return ok;
  }
  return {};
}

Result<std::optional<std::string>> load_model_intents_at(const std::filesystem::path& folder) {
  return load_stored_document(folder, kDocument);
}

// The staging name is fixed, so two saves running at once in one folder would share that file;
// holding SERIAL keeps them apart.
Status save_model_intents_at(const std::filesystem::path& folder, std::string_view payload) {
  return save_stored_document(folder, payload, kDocument);
}

}  // namespace quillmar
