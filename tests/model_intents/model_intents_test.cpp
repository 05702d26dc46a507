/*
 * Checks the validator of the model intents document and the way the document is stored. A table
 * of texts, many made by altering one member of a valid document, goes through
 * validate_model_intents_payload, and the outcome must be "ok" or one exact sentence. Rows that
 * break two rules at once fix the order of the checks. The helpers build on each other: `intent`
 * makes an entry, `document` holds two, `edited` alters a fresh copy and `first` narrows that to
 * the first entry. File handling is left to a suite shared with other documents, which receives
 * its functions, sample texts and expected messages in one StoredDocumentCase.
 */
#include "model_intents/model_intents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_settings/stored_document_suite.h"
#include "support/json.h"

namespace quillmar {
namespace {

using testing::StoredDocumentFiles;

// Holds the four members an intent must have. The id has no default because two entries with the
// same id make a document invalid.
ordered_json intent(const std::string& id, const std::string& label = "Fast") {
  return {{"id", id},
          {"label", label},
          {"model", {{"provider", "anthropic"}, {"model", "claude-haiku"}}},
          {"thinkingLevel", "off"}};
}

// Starting point for the altered texts, valid as it stands. It has two entries so that duplicate
// ids and faults in a later entry can be tried. The inner braces become a JSON array, since their
// elements are objects and not pairs that begin with a string.
ordered_json document() {
  return {{"schemaVersion", "1.0.0"}, {"intents", {intent("fast-1"), intent("deep-2", "Deep thought")}}};
}

// Builds a new document per call, so a change made for one row cannot leak into another.
std::string edited(const std::function<void(ordered_json&)>& change) {
  ordered_json d = document();
  change(d);
  return d.dump();
}

// The document with its first intent changed.
std::string first(const std::function<void(ordered_json&)>& change) {
  return edited([&](ordered_json& d) { change(d["intents"][0]); });
}

// Folds success and failure into one string that the table can compare. The error is read just on
// failure.
std::string outcome(std::string_view text) {
  Status s = validate_model_intents_payload(text);
  return s ? "ok" : s.error();
}

// Sentences that recur in the table; the first and the last also serve the storage case at the
// end.
const std::string kMalformed = "Model intents contain malformed JSON.";
const std::string kIdentity = "Model intent identity is invalid.";
const std::string kLabel = "Model intent label is invalid.";
const std::string kProvider = "Model intent provider is invalid.";
const std::string kModel = "Model intent model is invalid.";
const std::string kThinking = "Model intent thinking level is invalid.";

// The rows go from the whole text inward: size, syntax, root, collection, and then the members of
// an intent in the order they are examined.
TEST(ModelIntentsPayload, EveryRuleHasItsSentence) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "ok" or the sentence
  };
  // The value is taken as JSON, so a row can pass a number as easily as a text. Ids have 2 to 80
  // characters and may not begin or end with a hyphen: "a" fails, "a1" and "a--b" pass.
  auto id = [](ordered_json value) { return first([=](ordered_json& i) { i["id"] = value; }); };
  // A label's length is taken without its outer spaces: 3 + 80 + 3 characters pass because 80
  // remain. Control characters are not trimmed away like that, so a tab in front or a line feed at
  // the end is refused.
  auto label = [](ordered_json value) { return first([=](ordered_json& i) { i["label"] = value; }); };
  // The provider sits inside the `model` object, next to the model id. It may not contain a slash,
  // while the model id may.
  auto provider = [](ordered_json value) { return first([=](ordered_json& i) { i["model"]["provider"] = value; }); };
  auto model = [](ordered_json value) { return first([=](ordered_json& i) { i["model"]["model"] = value; }); };
  // The ids run from intent-0 to intent-11 and are distinct, so just the number of entries can
  // matter. Twelve is the highest number accepted.
  auto twelve = [] {
    ordered_json list = ordered_json::array();
    for (int n = 0; n < 12; ++n) list.push_back(intent("intent-" + std::to_string(n)));
    return list;
  };
  // One character each but two bytes in UTF-8, which tells a limit in characters from one in
  // bytes.
  const std::string nbsp = "\xc2\xa0", e_acute = "\xc3\xa9";
  // The third row has 65537 bytes, one more than allowed, and is not JSON either. Its sentence
  // shows that the size is checked before the text is parsed.
  const std::vector<Case> cases = {
      {"valid", document().dump(), "ok"},
      {"compact and empty", R"({"schemaVersion":"1.0.0","intents":[]})", "ok"},
      {"more than the limit, not JSON", std::string(65537, '{'), "Model intents exceed the storage limit."},
      {"empty text", "", kMalformed},
      {"text after the value", document().dump() + "]", kMalformed},
      {"byte order mark", "\xEF\xBB\xBF" + document().dump(), kMalformed},
      {"array", "[]", "Model intents root is invalid."},
      {"null", "null", "Model intents root is invalid."},
      {"another root key", edited([](ordered_json& d) { d["notes"] = ""; }),
       "Model intents root contains an unsupported field."},
      {"empty object", "{}", "Model intents root is missing a required field."},
      {"another key and a missing one", edited([](ordered_json& d) {
         // Two faults at once: one key missing, one too many. The expected sentence shows that
         // unknown keys are looked for before missing ones.
         d.erase("intents");
         d["notes"] = "";
       }),
       "Model intents root contains an unsupported field."},
      {"version 1.0.1", edited([](ordered_json& d) { d["schemaVersion"] = "1.0.1"; }),
       "Model intents schema version is unsupported."},
      {"version as number", edited([](ordered_json& d) { d["schemaVersion"] = 1; }),
       "Model intents schema version is unsupported."},
      {"intents as object", edited([](ordered_json& d) { d["intents"] = ordered_json::object(); }),
       "Model intents collection is invalid."},
      {"intents null", edited([](ordered_json& d) { d["intents"] = nullptr; }), "Model intents collection is invalid."},
      {"twelve intents", edited([&](ordered_json& d) { d["intents"] = twelve(); }), "ok"},
      {"thirteen, the last malformed", edited([&](ordered_json& d) {
         // The thirteenth entry is also of the wrong type. The limit is reported, so entries are
         // counted before they are examined.
         d["intents"] = twelve();
         d["intents"].push_back(5);
       }),
       "Model intents reached their limit."},
      {"member not an object", edited([](ordered_json& d) { d["intents"][1] = "deep"; }), "Model intent is invalid."},
      {"intent with another key", first([](ordered_json& i) { i["color"] = "red"; }),
       "Model intents intent contains an unsupported field."},
      {"intent missing a key", first([](ordered_json& i) { i.erase("label"); }),
       "Model intents intent is missing a required field."},
      {"intent with another key and one missing", first([](ordered_json& i) {
         // The same order as at the root: the unknown key is reported, not the missing one.
         i.erase("thinkingLevel");
         i["color"] = "red";
       }),
       "Model intents intent contains an unsupported field."},
      {"id of one letter", id("a"), kIdentity},
      {"id of two characters", id("a1"), "ok"},
      {"id of 80", id(std::string(80, 'a')), "ok"},
      {"id of 81", id(std::string(81, 'a')), kIdentity},
      {"id with leading hyphen", id("-ab"), kIdentity},
      {"id with trailing hyphen", id("ab-"), kIdentity},
      {"id with two inner hyphens", id("a--b"), "ok"},
      {"id with capital", id("aB"), kIdentity},
      {"id with underscore", id("a_b"), kIdentity},
      {"id as number", id(12), kIdentity},
      {"same id twice, later intent malformed", edited([](ordered_json& d) {
         // The second entry repeats an id and the third is no object. The duplicate is reported,
         // so entries are checked one after the other and the first fault in the list wins.
         d["intents"][1]["id"] = "fast-1";
         d["intents"].push_back(5);
       }),
       "Model intent identity is already used."},
      {"invalid id before the duplicate test", edited([](ordered_json& d) {
         // Both ids are malformed and equal. The first entry already fails on the form of its id,
         // before there is a second one to compare it with.
         d["intents"][0]["id"] = "X";
         d["intents"][1]["id"] = "X";
       }),
       kIdentity},
      {"label with spaces around", label("  word  "), "ok"},
      {"label of spaces", label("   "), kLabel},
      {"empty label", label(""), kLabel},
      {"label of 80 inside spaces", label("   " + std::string(80, 'w') + "   "), "ok"},
      {"label of 81", label(std::string(81, 'w')), kLabel},
      {"label of 80 two-byte characters", label([&] {
         // 80 characters that take 160 bytes. The row passes, so the limit of 80 counts
         // characters.
         std::string s;
         for (int n = 0; n < 80; ++n) s += e_acute;
         return s;
       }()),
       "ok"},
      {"label with a tab inside", label("a\tb"), kLabel},
      {"label ending in a line feed", label("word\n"), kLabel},
      {"label starting with a tab", label("\tword"), kLabel},
      {"label with U+2028",
       label("a\xe2\x80\xa8"
             "b"),
       kLabel},
      {"label with U+2029",
       label("a\xe2\x80\xa9"
             "b"),
       kLabel},
      {"label with DEL", label("a\x7f"), kLabel},
      {"label with U+0085", label("a\xc2\x85"), kLabel},
      {"label of 80 inside no-break spaces", label(nbsp + std::string(80, 'w') + nbsp), "ok"},
      {"label as number", label(5), kLabel},
      {"label is examined before the model", first([](ordered_json& i) {
         // Label and model are both wrong, and the label's sentence is expected.
         i["label"] = "";
         i["model"] = 5;
       }),
       kLabel},
      {"model as text", first([](ordered_json& i) { i["model"] = "anthropic/claude"; }), kModel},
      {"model null", first([](ordered_json& i) { i["model"] = nullptr; }), kModel},
      {"model with another key", first([](ordered_json& i) { i["model"]["region"] = "eu"; }),
       "Model intents intent model contains an unsupported field."},
      {"model missing a key", first([](ordered_json& i) { i["model"].erase("provider"); }),
       "Model intents intent model is missing a required field."},
      {"provider with a slash", provider("org/name"), kProvider},
      {"model id with a slash", model("org/name"), "ok"},
      {"provider of 160", provider(std::string(160, 'p')), "ok"},
      {"provider of 161", provider(std::string(161, 'p')), kProvider},
      {"provider starting with _", provider("_p"), kProvider},
      {"provider as number", provider(1), kProvider},
      {"every allowed character", model("A0+-./:_z"), "ok"},
      {"model of 160", model(std::string(160, 'm')), "ok"},
      {"model of 161", model(std::string(161, 'm')), kModel},
      {"model starting with -", model("-m"), kModel},
      {"model with ~", model("a~b"), kModel},
      {"model with a space", model("a b"), kModel},
      {"empty model", model(""), kModel},
      {"provider is examined before the model", first([](ordered_json& i) {
         // Both members are wrong: the provider for its slash, the model id for its leading
         // hyphen. The provider's sentence has to win.
         i["model"] = {{"provider", "a/b"}, {"model", "-m"}};
       }),
       kProvider},
      {"thinking level High", first([](ordered_json& i) { i["thinkingLevel"] = "High"; }), kThinking},
      {"thinking level pi-default", first([](ordered_json& i) { i["thinkingLevel"] = "pi-default"; }), "ok"},
      {"thinking level max", first([](ordered_json& i) { i["thinkingLevel"] = "max"; }), "ok"},
      {"thinking level as number", first([](ordered_json& i) { i["thinkingLevel"] = 1; }), kThinking},
      {"key given twice, last valid", R"({"schemaVersion":"2","intents":[],"schemaVersion":"1.0.0"})", "ok"},
      {"key given twice, last invalid", R"({"schemaVersion":"1.0.0","intents":[],"schemaVersion":"2"})",
       "Model intents schema version is unsupported."},
  };
  // A mismatch does not stop the loop, so one run shows all failing rows by name.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

// Calls the character rule directly, without a document around it. A slash is fine here, so the
// ban on slashes in providers must come on top of this rule.
TEST(ModelIntentsValues, MachineValues) {
  // The first character must be an ASCII letter or digit, while the signs + - . / : _ may follow:
  // "a/b" passes and "/a" fails. The length runs from 1 to 160, and an accented letter is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"9", true},
      {"a/b", true},
      {"a+b-c.d:e_f", true},
      {"", false},
      {"-a", false},
      {"/a", false},
      {".a", false},
      {"a~b", false},
      {"a b", false},
      {"a@b", false},
      {std::string(160, 'x'), true},
      {std::string(161, 'x'), false},
      {"\xc3\xa9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_machine_value(text), valid) << text;
}

// A page-written document: indented by two spaces, a repeated key, kept as is.
const std::string kPageText = R"({
  "schemaVersion": "1.0.0",
  "intents": [
    {
      "id": "quick",
      "label": "  Quick  ",
      "model": {
        "provider": "openrouter",
        "model": "org/model-1"
      },
      "thinkingLevel": "low",
      "thinkingLevel": "pi-default"
    }
  ]
})";

// Describes this document to the shared suite: the functions under test, the file names, sample
// texts and the sentence for each way of failing.
testing::StoredDocumentCase model_intents_case() {
  testing::StoredDocumentCase c;
  c.name = "ModelIntents";
  c.load = load_model_intents_at;
  c.save = save_model_intents_at;
  c.validate = validate_model_intents_payload;
  c.load_command = "load_model_intents";
  c.save_command = "save_model_intents";
  c.file = "model-intents.json";
  c.staging = "model-intents.json.tmp";
  // The same limit as in the table above, where 65537 bytes are refused.
  c.max_bytes = 65536;
  // Pads the compact document with spaces at the end. JSON allows white space after the value, so
  // the text stays valid at exactly the requested size. A size below that of the document would
  // cut it off and make it malformed.
  c.valid_of_size = [](size_t size) {
    std::string text = document().dump();
    text.resize(size, ' ');
    return text;
  };
  // Indentation and a repeated key would be lost if the text were parsed and written out again, so
  // this sample reveals a store that does not keep the bytes.
  c.valid = kPageText;
  c.other_valid = R"({"schemaVersion":"1.0.0","intents":[]})";
  // Well-formed and complete, but with "Off" where just the lower-case "off" is known, so it gets
  // as far as the check of the thinking level.
  c.invalid = edited([](ordered_json& d) { d["intents"][0]["thinkingLevel"] = "Off"; });
  c.invalid_message = kThinking;
  // Valid JSON that already fails at the root, in contrast to the sample before it.
  c.refused = "[]";
  c.refused_message = "Model intents root is invalid.";
  c.malformed = kMalformed;
  c.folder_unsafe = "Model intents directory is unsafe.";
  c.file_unsafe = "Model intents path is not a safe regular file.";
  c.too_large = "Model intents exceed the storage limit.";
  // Sentences that end in a colon and a space are beginnings, with room for the cause after them.
  c.load_failed = "Could not load model intents: ";
  c.create_folder = "Could not create model intents directory: ";
  c.target_unsafe = "Model intents target is not a safe regular file.";
  c.staged_unsafe = "Staged model intents path is unsafe.";
  c.stage_failed = "Could not stage model intents: ";
  c.write_failed = "Could not write staged model intents: ";
  c.publish_failed = "Could not publish model intents: ";
  return c;
}

// Names the instance after the case instead of its index. GoogleTest accepts just letters, digits
// and underscores in such a name, which limits what `name` may hold.
INSTANTIATE_TEST_SUITE_P(ModelIntents, StoredDocumentFiles, ::testing::Values(model_intents_case()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmar
