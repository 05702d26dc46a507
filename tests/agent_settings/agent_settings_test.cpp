/*
 * Checks the agent settings validator, the three value rules and the load and save functions.
 * Payload cases mostly take one valid document, change a detail and compare the validator's exact
 * message, or "ok", with the expected text. Some carry two faults, which pins the order of the
 * checks as well as the rules. The value rules are run side by side over the same texts. Loading
 * and saving are covered by a shared suite, which gets its functions, file names, sample texts and
 * messages from agent_settings_case().
 */
#include "agent_settings/agent_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_settings/stored_document_suite.h"
#include "support/json.h"

namespace quillmar {
namespace {

using testing::StoredDocumentFiles;

// Applies no rule of its own, so the cases can build refused selections with it too.
ordered_json selection(const std::string& provider, const std::string& model) {
  return {{"provider", provider}, {"model", model}};
}

// The valid starting point of the payload cases. Its overrides are partial on purpose of coverage:
// the Journey one has just a model, the conversation one just a thinking level, and both must be
// accepted.
ordered_json document() {
  return {
      {"schemaVersion", "1.1.0"},
      {"globalProfile",
       {{"model", selection("anthropic", "claude-sonnet-4")},
        {"thinkingLevel", "medium"},
        {"invocationMode", "solvan"}}},
      {"journeyOverrides", {{"journey-1", {{"model", selection("openai", "gpt-5")}}}}},
      {"conversationOverrides", {{"journey-1|thread-2", {{"thinkingLevel", "high"}}}}},
  };
}

// Builds a fresh document on each call, so a change made for one case cannot reach another.
std::string edited(const std::function<void(ordered_json&)>& change) {
  ordered_json d = document();
  change(d);
  return d.dump();
}

// Folds success into the text "ok", so one string comparison covers both results.
std::string outcome(std::string_view text) {
  Status s = validate_agent_settings_payload(text);
  return s ? "ok" : s.error();
}

// Texts expected by more than one case. They are compared whole, so rewording a message in the
// validator means changing it here as well.
const std::string kMalformed = "Agent settings contain malformed JSON.";
const std::string kModel = "Agent settings model is invalid.";
const std::string kSelection = "Agent settings model selection is invalid.";
const std::string kThinking = "Agent settings thinking level is invalid.";
const std::string kJourneyId = "Agent settings Journey ID is invalid.";
const std::string kConversationKey = "Agent settings conversation key is invalid.";

// One table row per rule or boundary. The oversized row is also not JSON, yet expects the storage
// limit message, which shows that the size is checked before parsing: 262145 bytes is one more
// than the 262144 allowed.
TEST(AgentSettingsPayload, EveryRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "ok" or the message
  };
  // Sets one member of the global profile, replacing it if it exists and adding it if not. "model"
  // is therefore swapped, while "temperature" becomes a fourth, unsupported member.
  auto global = [](const char* key, ordered_json value) {
    return edited([=](ordered_json& d) { d["globalProfile"][key] = value; });
  };
  // Removes a member entirely, which is a different case from setting it to null.
  auto without_global = [](const char* key) { return edited([=](ordered_json& d) { d["globalProfile"].erase(key); }); };
  // Replaces the whole map, so the given entry is the only Journey override. The rest of the
  // document stays valid, and a refusal can be put down to this entry.
  auto journey = [](const std::string& id, ordered_json value) {
    return edited([=](ordered_json& d) { d["journeyOverrides"] = {{id, value}}; });
  };
  // The same for conversation overrides. The Journey overrides, which are examined earlier, stay
  // valid and cannot hide the result.
  auto conversation = [](const std::string& key, ordered_json value) {
    return edited([=](ordered_json& d) { d["conversationOverrides"] = {{key, value}}; });
  };
  // Well-formed UTF-8, so the document still serializes and parses; the refusal comes from the
  // provider's character rule and not from the encoding.
  const std::string accented = "caf\xc3\xa9";
  const std::vector<Case> cases = {
      {"valid", document().dump(), "ok"},
      {"more than the limit, not JSON", std::string(262145, 'x'), "Agent settings exceed the storage limit."},
      {"empty text", "", kMalformed},
      {"text after the value", document().dump() + " x", kMalformed},
      {"white space after the value", document().dump() + " \n\t", "ok"},
      {"cut short", document().dump().substr(0, 40), kMalformed},
      {"duplicate key", R"({"schemaVersion":"1.1.0","schemaVersion":"1.0.0"})", kMalformed},
      {"array", "[]", "Agent settings root is invalid."},
      {"text", "\"settings\"", "Agent settings root is invalid."},
      {"null", "null", "Agent settings root is invalid."},
      {"empty object", "{}", "Agent settings schema version is unsupported."},
      {"extra root key before a bad version", edited([](ordered_json& d) {
         // Two faults at once: the unknown root member has to be reported, not the version, so the
         // member names are checked first.
         d["notes"] = "x";
         d["schemaVersion"] = "9";
       }),
       "Agent settings root contains unsupported fields."},
      {"version 1.2.0", edited([](ordered_json& d) { d["schemaVersion"] = "1.2.0"; }),
       "Agent settings schema version is unsupported."},
      {"version 1.0", edited([](ordered_json& d) { d["schemaVersion"] = "1.0"; }),
       "Agent settings schema version is unsupported."},
      {"version as number", edited([](ordered_json& d) { d["schemaVersion"] = 1; }),
       "Agent settings schema version is unsupported."},
      {"1.0.0 with conversation overrides", edited([](ordered_json& d) { d["schemaVersion"] = "1.0.0"; }), "ok"},
      {"1.0.0 without conversation overrides", edited([](ordered_json& d) {
         // Together with the rows around it, this shows that conversation overrides may be present
         // or absent under either accepted version.
         d["schemaVersion"] = "1.0.0";
         d.erase("conversationOverrides");
       }),
       "ok"},
      {"1.1.0 without conversation overrides", edited([](ordered_json& d) { d.erase("conversationOverrides"); }), "ok"},
      {"no global profile", edited([](ordered_json& d) { d.erase("globalProfile"); }),
       "Agent settings global profile is invalid."},
      {"global profile as array", edited([](ordered_json& d) { d["globalProfile"] = ordered_json::array(); }),
       "Agent settings global profile is invalid."},
      {"global profile with another key", global("temperature", 1),
       "Agent settings global profile contains unsupported fields."},
      {"global model missing", without_global("model"), kModel},
      {"global model as text", global("model", "anthropic/claude"), kModel},
      {"model with another key", global("model", {{"provider", "a"}, {"model", "b"}, {"region", "eu"}}),
       "Agent settings model contains unsupported fields."},
      {"provider with a slash", global("model", selection("a/b", "m")), kSelection},
      {"model with a slash", global("model", selection("openrouter", "org/model-1")), "ok"},
      {"provider of 160 bytes", global("model", selection(std::string(160, 'p'), "m")), "ok"},
      {"provider of 161 bytes", global("model", selection(std::string(161, 'p'), "m")), kSelection},
      {"model of 161 bytes", global("model", selection("p", std::string(161, 'm'))), kSelection},
      {"empty provider", global("model", selection("", "m")), kSelection},
      {"accented provider", global("model", selection(accented, "m")), kSelection},
      {"provider ~local", global("model", selection("~local", "m")), "ok"},
      {"every allowed character", global("model", selection("A-z.0:9_+~", "x/Y+-.:_~")), "ok"},
      {"provider missing", global("model", {{"model", "m"}}), kSelection},
      {"provider as number", global("model", {{"provider", 7}, {"model", "m"}}), kSelection},
      {"model with a space", global("model", selection("p", "m 1")), kSelection},
      {"thinking level missing", without_global("thinkingLevel"), kThinking},
      {"thinking level High", global("thinkingLevel", "High"), kThinking},
      {"thinking level as number", global("thinkingLevel", 3), kThinking},
      {"thinking level pi-default", global("thinkingLevel", "pi-default"), "ok"},
      {"invocation mode missing", without_global("invocationMode"), "Agent settings invocation mode is invalid."},
      {"invocation mode Raw", global("invocationMode", "Raw"), "Agent settings invocation mode is invalid."},
      {"invocation mode null", global("invocationMode", nullptr), "Agent settings invocation mode is invalid."},
      {"invocation mode raw", global("invocationMode", "raw"), "ok"},
      {"no Journey overrides", edited([](ordered_json& d) { d.erase("journeyOverrides"); }),
       "Agent settings Journey overrides are invalid."},
      {"Journey overrides as array", edited([](ordered_json& d) { d["journeyOverrides"] = ordered_json::array(); }),
       "Agent settings Journey overrides are invalid."},
      {"empty Journey override", journey("ab", ordered_json::object()), "ok"},
      {"80-byte Journey id", journey(std::string(80, 'a'), ordered_json::object()), "ok"},
      {"Journey id a", journey("a", ordered_json::object()), kJourneyId},
      {"81-byte Journey id", journey(std::string(81, 'a'), ordered_json::object()), kJourneyId},
      {"Journey id Ab", journey("Ab", ordered_json::object()), kJourneyId},
      {"Journey id a_b", journey("a_b", ordered_json::object()), kJourneyId},
      {"Journey id -ab", journey("-ab", ordered_json::object()), kJourneyId},
      {"Journey id ab-", journey("ab-", ordered_json::object()), kJourneyId},
      {"Journey override as text", journey("ab", "high"), "Agent settings Journey override is invalid."},
      {"Journey override with invocation mode", journey("ab", {{"invocationMode", "raw"}}),
       "Agent settings Journey override contains unsupported fields."},
      {"Journey override model null", journey("ab", {{"model", nullptr}}), kModel},
      {"Journey override bad selection", journey("ab", {{"model", selection("a/b", "m")}}), kSelection},
      {"Journey override thinking High", journey("ab", {{"thinkingLevel", "High"}}), kThinking},
      {"model is examined before thinking level", journey("ab", {{"thinkingLevel", "High"}, {"model", nullptr}}),
       kModel},
      {"entries in byte order, not document order", edited([](ordered_json& d) {
         // Both entries are wrong. "zz" stands first in the text, but "A" is a lower byte than
         // "z", so "Ab" is examined first and its ID is reported. Following document order would
         // report the value 5 instead.
         d["journeyOverrides"] = {{"zz", 5}, {"Ab", ordered_json::object()}};
       }),
       kJourneyId},
      {"entries in byte order, later fault unseen", edited([](ordered_json& d) {
         // Here "ab" comes first in byte order, and its value 5 is not an object. The unsupported
         // member inside "zz" would give another message if document order were followed, so this
         // also shows that checking stops at the first fault.
         d["journeyOverrides"] = {{"zz", {{"x", 1}}}, {"ab", 5}};
       }),
       "Agent settings Journey override is invalid."},
      {"conversation overrides as array",
       edited([](ordered_json& d) { d["conversationOverrides"] = ordered_json::array(); }),
       "Agent settings conversation overrides are invalid."},
      {"conversation key without thread", conversation("journey-1|", ordered_json::object()), "ok"},
      {"conversation key with thread", conversation("journey-1|thread-2", ordered_json::object()), "ok"},
      {"conversation key without bar", conversation("journey-1", ordered_json::object()), kConversationKey},
      {"conversation key short thread", conversation("journey-1|t", ordered_json::object()), kConversationKey},
      {"conversation key two bars", conversation("journey-1|a|b", ordered_json::object()), kConversationKey},
      {"conversation key no Journey", conversation("|thread-2", ordered_json::object()), kConversationKey},
      {"conversation key capital thread", conversation("journey-1|Thread", ordered_json::object()), kConversationKey},
      {"conversation override as number", conversation("journey-1|", 1),
       "Agent settings conversation override is invalid."},
      {"conversation override with invocation mode", conversation("journey-1|", {{"invocationMode", "raw"}}),
       "Agent settings conversation override contains unsupported fields."},
      {"Journey overrides are examined first", edited([](ordered_json& d) {
         // Both maps hold a bad key: "a" is too short for a Journey ID and "x" has no bar. The
         // expected message is the Journey one.
         d["journeyOverrides"] = {{"a", ordered_json::object()}};
         d["conversationOverrides"] = {{"x", ordered_json::object()}};
       }),
       kJourneyId},
  };
  // A mismatch does not stop the loop, so one run lists each failing case by its name.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

// Puts each text through all three rules, since they differ in small ways: "a" and "Ab" are fine
// as agent values but not as Journey IDs, and a key with a bar is neither.
TEST(AgentSettingsValues, ValueRules) {
  struct Case {
    std::string text;
    bool value, journey, conversation;
  };
  // The rows mark the boundaries. An agent value may have 160 bytes but not 161, and a Journey ID
  // 80 but not 81. Hyphens may stand inside an ID, even doubled, but not at its ends. After the
  // bar of a conversation key comes either nothing or a thread part: "ab|" and "ab|cd" pass, while
  // "ab|c" fails on its single character.
  const std::vector<Case> cases = {
      {"ab", true, true, false},
      {"a", true, false, false},
      {"", false, false, false},
      {"a-b", true, true, false},
      {"a--b", true, true, false},
      {"-ab", true, false, false},
      {"ab-", true, false, false},
      {"Ab", true, false, false},
      {"a_b", true, false, false},
      {std::string(80, 'z'), true, true, false},
      {std::string(81, 'z'), true, false, false},
      {std::string(160, 'z'), true, false, false},
      {std::string(161, 'z'), false, false, false},
      {"~x", true, false, false},
      {"a b", false, false, false},
      {"a@b", false, false, false},
      {"caf\xc3\xa9", false, false, false},
      {"ab|", false, false, true},
      {"ab|cd", false, false, true},
      {"ab|c", false, false, false},
      {"ab||cd", false, false, false},
      {"|cd", false, false, false},
  };
  for (const Case& c : cases) {
    // The text itself labels a failure, so the row with the empty text shows up with a blank
    // label.
    EXPECT_EQ(valid_agent_value(c.text), c.value) << c.text;
    EXPECT_EQ(valid_journey_id(c.text), c.journey) << c.text;
    EXPECT_EQ(valid_conversation_key(c.text), c.conversation) << c.text;
  }
}

// The page's own layout: indentation, key order and escapes stay as sent.
const std::string kPageText = R"({
    "schemaVersion": "1.1.0",
    "journeyOverrides": {},
    "globalProfile": {"invocationMode": "raw", "thinkingLevel": "pi-default",
                      "model": {"model": "org/model-1", "provider": "openrouter"}},
    "conversationOverrides": {"journey-1|": {"thinkingLevel": "off"}}
}
)";

// Describes this document to the shared suite. The messages repeat the exact wording, including
// the closing colon and space where there is one.
testing::StoredDocumentCase agent_settings_case() {
  testing::StoredDocumentCase c;
  // Also becomes part of the test names below, where GoogleTest accepts just letters, digits and
  // underscores.
  c.name = "AgentSettings";
  c.load = load_agent_settings_at;
  c.save = save_agent_settings_at;
  c.validate = validate_agent_settings_payload;
  c.load_command = "load_agent_settings";
  c.save_command = "save_agent_settings";
  c.file = "agent-settings.json";
  c.staging = "agent-settings.json.tmp";
  // The same limit that the oversized payload row exceeds by one byte.
  c.max_bytes = 262144;
  // Pads with spaces after the closing brace, which JSON allows, so the size grows and the
  // document stays valid. The size must be at least the length of the compact document; a smaller
  // one would cut the text and make it malformed.
  c.valid_of_size = [](size_t size) {
    std::string text = document().dump();
    text.resize(size, ' ');
    return text;
  };
  c.valid = kPageText;
  // Indented and with different content, so its bytes differ from those of kPageText.
  c.other_valid = document().dump(2);
  // The empty profile lacks all its members, but the model is examined first, so its message is
  // the one expected. The absent conversation overrides are no fault.
  c.invalid = R"({"schemaVersion":"1.1.0","globalProfile":{},"journeyOverrides":{}})";
  c.invalid_message = kModel;
  // Parses as an object without unknown members and so gets as far as the version check, which
  // finds no version.
  c.refused = "{}";
  c.refused_message = "Agent settings schema version is unsupported.";
  c.malformed = kMalformed;
  c.folder_unsafe = "Agent settings directory is unsafe.";
  c.file_unsafe = "Agent settings path is not a safe regular file.";
  c.too_large = "Agent settings exceed the storage limit.";
  c.load_failed = "Could not load agent settings: ";
  c.create_folder = "Could not create agent settings directory: ";
  c.target_unsafe = "Agent settings target is not a safe regular file.";
  c.staged_unsafe = "Staged agent settings path is unsafe.";
  c.stage_failed = "Could not stage agent settings: ";
  c.write_failed = "Could not write staged agent settings: ";
  c.publish_failed = "Could not publish agent settings: ";
  return c;
}

// The suite runs with this one parameter. The lambda names the instance after the case, so its
// tests end in "/AgentSettings" instead of the default index "/0".
INSTANTIATE_TEST_SUITE_P(AgentSettings, StoredDocumentFiles, ::testing::Values(agent_settings_case()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmar
